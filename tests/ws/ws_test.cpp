// The websocket push service from outside: the real HTTP server with the
// token middleware and the endpoint, a real websocket client, mosquitto for
// the events, Redis for the token store and the login information.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "service/json/value.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
using namespace tests::ws;
using service::context::Background;
using service::json::Value;
using namespace std::chrono_literals;

constexpr auto kWriteTimeout = std::chrono::milliseconds(2000);

Service& TheService() {
  // Lives until the process exits: sessions may outlast a test.
  static auto* s = [] {
    api::WebsocketOptions options;
    options.CORSEnable = true;
    options.AllowOrigins = {"http://allowed.example"};
    options.WriteTimeout = kWriteTimeout;
    return new Service("ws-test", options);
  }();
  return *s;
}

std::string Target(const std::string& kind, const std::string& project, const std::string& token,
                   const std::string& query = "") {
  std::string t = "/core/ws/" + kind + "?x-request-project=" + project;
  if (!token.empty()) t += "&token=" + token;
  if (!query.empty()) t += "&query=" + query;
  return t;
}

std::string Bearer(const std::string& token) { return "Bearer%20" + token; }

TEST(WebsocketTest, TimeNeedsNoTokenAndSendsTheTimeAtOnceAndThenOnItsPeriod) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  WsClient c(s.Port(), "/core/ws/time");
  const Value frame = c.ReadJSON();
  ASSERT_TRUE(frame.is_object());
  ASSERT_EQ(frame.size(), 1u) << frame.dump();
  ASSERT_TRUE(frame.contains("time"));
  EXPECT_TRUE(frame["time"].is_number()) << frame.dump();
  EXPECT_GT(frame["time"].get<double>(), 1.6e12) << "milliseconds since the epoch";
  // And again on its period (10 s).
  std::string text;
  ASSERT_EQ(c.Read(text, 2 * kWait), WsClient::Got::kFrame) << "no second time frame";
  const Value again = Value::parse(text);
  ASSERT_TRUE(again.contains("time")) << text;
  EXPECT_GT(again["time"].get<double>(), frame["time"].get<double>());
}

TEST(WebsocketTest, TheChecksAnswerWithTheirErrorFramesAndEndTheConnection) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("checks");
  const std::string token = s.Token(project, "checks-user");
  std::string empty_token_error;
  try {
    s.Auth().ParseUserID(Background(), "");
  } catch (const std::exception& e) {
    empty_token_error = e.what();
  }
  ASSERT_FALSE(empty_token_error.empty());

  struct Case {
    const char* name;
    std::string target;
    Value frame;
  };
  const std::vector<Case> cases = {
      {"a kind without a token", Target("report", project, ""),
       ErrorFrame("token", "websocket请求未包含token")},
      {"every kind needs the token", Target("message", project, "", "%7B%7D"),
       ErrorFrame("token", "websocket请求未包含token")},
      {"a token without the Bearer prefix", Target("report", project, token),
       ErrorFrame("user", "获取当前用户ID失败:" + empty_token_error)},
      {"a kind in another letter case", Target("Report", project, Bearer(token), "%7B%7D"),
       ErrorFrame("query", "请求参数中订阅类型的值不正确")},
      {"an unknown kind", Target("nothing", project, Bearer(token), "%7B%7D"),
       ErrorFrame("query", "请求参数中订阅类型的值不正确")},
      {"a message query that does not decode", Target("message", project, Bearer(token), "%7B%22type%22%3A1%7D"),
       Value()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient c(s.Port(), tc.target);
    const Value frame = c.ReadJSON();
    if (tc.frame.is_null()) {
      EXPECT_EQ(frame["error"], "query");
      EXPECT_TRUE(frame["message"].get<std::string>().starts_with("websocket请求参数解序列化失败:")) << frame.dump();
    } else {
      EXPECT_EQ(frame, tc.frame);
    }
    EXPECT_TRUE(c.ClosedByServer()) << "the connection should end after the error frame";
  }
}

TEST(WebsocketTest, AQueryFromTheFirstFrameIsUsedWhenTheURLHasNone) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("first-frame");
  WsClient bad(s.Port(), Target("message", project, Bearer(s.Token(project, "u"))));
  bad.Send("not json");
  const Value frame = bad.ReadJSON();
  EXPECT_EQ(frame["error"], "query");
  EXPECT_TRUE(frame["message"].get<std::string>().starts_with("解序列化发送过来的请求参数失败:")) << frame.dump();

  WsClient good(s.Port(), Target("message", project, Bearer(s.Token(project, "u"))));
  good.Send(R"({"type":"anything","data":{"all":true}})");
  ASSERT_TRUE(WaitCount(api::SendMessageChannelMap(), project, 1)) << "the subscription never registered";
  s.Publish({"message", project, "x"}, R"({"id":"m1","messageType":"t","user":[{"id":"u","name":"U"}]})");
  const Value got = good.ReadJSON();
  EXPECT_EQ(got["data"]["id"], "m1") << got.dump();
}

TEST(WebsocketTest, AReportReachesTheSubscribersOfItsProjectOnly) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string a = Unique("report-a");
  const std::string b = Unique("report-b");
  // A query given anyway is ignored.
  WsClient in_a(s.Port(), Target("report", a, Bearer(s.Token(a, "u1")), "garbage"));
  WsClient in_b(s.Port(), Target("report", b, Bearer(s.Token(b, "u2"))));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), a, 1));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), b, 1));

  s.Publish({"report", a, "x"}, R"({"id":"r-a","other":1})");
  EXPECT_EQ(in_a.ReadJSON(), Value::parse(R"({"code":200,"data":{"id":"r-a"}})"));
  s.Publish({"report", b, "x"}, R"({})");
  EXPECT_EQ(in_b.ReadJSON(), Value::parse(R"({"code":200,"data":{"id":""}})"))
      << "project b's subscriber must see its own notice first, never a's";
}

TEST(WebsocketTest, FramesOfEveryLengthFormArriveWholeWhenTheyLeaveTogether) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("lengths");
  WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), project, 1));
  // Frame texts around the three length forms of a frame header; published
  // in a burst, so that several leave in one socket write.
  const std::string empty_frame = R"({"code":200,"data":{"id":""}})";
  std::vector<std::size_t> lengths = {empty_frame.size(), 125, 126, 127, 65535, 65536, 70000};
  for (int i = 0; i < 20; ++i) lengths.push_back(30 + static_cast<std::size_t>(i));
  std::vector<std::string> ids;
  for (std::size_t n : lengths) {
    ids.push_back(std::string(n - empty_frame.size(), static_cast<char>('a' + ids.size() % 26)));
    s.Publish({"report", project, "x"}, R"({"id":")" + ids.back() + R"("})");
  }
  // Each message is handled on a task of its own: the order among them is open.
  std::multiset<std::string> want, got;
  for (const std::string& id : ids) want.insert(R"({"code":200,"data":{"id":")" + id + R"("}})");
  for (std::size_t i = 0; i < ids.size(); ++i) got.insert(c.Frame());
  EXPECT_TRUE(got == want) << "frames were cut, joined or changed on the way";
}

TEST(WebsocketTest, AFailedAdminCheckIsReportedAndTheSubscriptionGoesOn) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("admin-fails");
  WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))));
  EXPECT_EQ(c.ReadJSON(), ErrorFrame("user", "获取当前用户登录信息失败:请求错误, role service down"));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), project, 1)) << "the connection should go on as a non-administrator";
  s.Publish({"report", project, "x"}, R"({"id":"still"})");
  EXPECT_EQ(c.ReadJSON()["data"]["id"], "still");
}

TEST(WebsocketTest, PermissionsThatDoNotDecodeEndTheConnectionWithTheIdFrame) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("permissions");
  s.Redis().HSet(Background(), project + ":loginInfo",
                 {{"bad-user", R"({"nodeInUser":"not a list"})"}, {"good-user", R"({"nodeInUser":[{"tableId":"t","data":["r1",2],"all":false}]})"}});
  {
    WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "bad-user"))));
    EXPECT_EQ(c.ReadJSON(), ErrorFrame("id", "用户权限信息中资产编号字段不存在或类型错误"));
    EXPECT_TRUE(c.ClosedByServer());
  }
  WsClient good(s.Port(), Target("report", project, Bearer(s.Token(project, "good-user"))));
  EXPECT_TRUE(WaitCount(api::SendReportMap(), project, 1)) << "a permission list that decodes lets the user in";
  s.Redis().Del(Background(), {project + ":loginInfo"});
}

TEST(WebsocketTest, ARevokedTokenEndsTheSubscriptionAtItsNextFrame) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("revoke");
  const std::string token = s.Token(project, "u");
  WsClient c(s.Port(), Target("report", project, Bearer(token)));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), project, 1));
  s.Publish({"report", project, "x"}, R"({"id":"before"})");
  EXPECT_EQ(c.ReadJSON()["data"]["id"], "before");

  s.Auth().DestroyToken(Background(), token);
  std::string revoked_error;
  try {
    s.Auth().ParseUserID(Background(), token);
  } catch (const std::exception& e) {
    revoked_error = e.what();
  }
  ASSERT_FALSE(revoked_error.empty()) << "the token authority still accepts the revoked token";
  s.Publish({"report", project, "x"}, R"({"id":"after"})");
  EXPECT_EQ(c.ReadJSON(), ErrorFrame("user", "获取当前用户ID失败:" + revoked_error));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(WaitCount(api::SendReportMap(), project, 0)) << "the subscription stayed in its registry";
}

TEST(WebsocketTest, TheClosingOfAClientRemovesItsSubscription) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("leave");
  {
    WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))));
    ASSERT_TRUE(WaitCount(api::SendReportMap(), project, 1));
  }
  EXPECT_TRUE(WaitCount(api::SendReportMap(), project, 0)) << "a closed connection stayed registered";
}

TEST(WebsocketTest, AnOriginOutsideTheCORSListIsRefusedAndRequestsWithoutOneOrListedPass) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  EXPECT_THROW(WsClient(s.Port(), "/core/ws/time", "http://evil.example"), std::runtime_error);
  WsClient listed(s.Port(), "/core/ws/time", "http://allowed.example");
  EXPECT_TRUE(listed.ReadJSON().contains("time"));
  WsClient none(s.Port(), "/core/ws/time");
  EXPECT_TRUE(none.ReadJSON().contains("time"));
}

// A client that stops reading: once the socket buffers are full a frame
// cannot be written within the bound, and the connection ends as a broken
// one, leaving its registry.
TEST(WebsocketTest, AClientThatStopsReadingIsDroppedAfterTheWriteBound) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("stalled");
  WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))));
  ASSERT_TRUE(WaitCount(api::SendReportMap(), project, 1));
  const std::string big = R"({"id":")" + std::string(256 * 1024, 'x') + R"("})";
  bool dropped = false;
  for (int batch = 0; batch < 40 && !dropped; ++batch) {
    for (int i = 0; i < 8; ++i) s.Publish({"report", project, "x"}, big);
    dropped = WaitCount(api::SendReportMap(), project, 0, kWriteTimeout * 2);
  }
  EXPECT_TRUE(dropped) << "a client that never reads kept its subscription";
}

TEST(WebsocketTest, MessagesReachTheirAddresseesOfTheWantedTypes) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("message");
  const std::string other_project = Unique("message-other");
  struct Sub {
    const char* name;
    std::string project;
    std::string user;
    std::string query;
    std::vector<std::string> want;  // message ids, in any order
    std::unique_ptr<WsClient> client = nullptr;
  };
  std::vector<Sub> subs;
  subs.push_back({"all of u", project, "u", R"({"all":true})", {"m1", "m2", "m4", "end"}});
  subs.push_back({"all of u, a second connection", project, "u", R"({"all":true})", {"m1", "m2", "m4", "end"}});
  subs.push_back({"types a and b of u", project, "u", R"({"type":["a","b"]})", {"m1", "m4", "end"}});
  subs.push_back({"an empty type list", project, "u", R"({"type":[]})", {}});
  subs.push_back({"another user", project, "v", R"({"all":true})", {}});
  subs.push_back({"u in another project", other_project, "u", R"({"all":true})", {}});
  for (Sub& sub : subs) {
    sub.client = std::make_unique<WsClient>(s.Port(), Target("message", sub.project, Bearer(s.Token(sub.project, sub.user))));
    sub.client->Send(R"({"type":"q","data":)" + sub.query + "}");
  }
  ASSERT_TRUE(WaitCount(api::SendMessageChannelMap(), project, 5));
  ASSERT_TRUE(WaitCount(api::SendMessageChannelMap(), other_project, 1));

  const std::vector<std::string> messages = {
      R"({"id":"m1","messageType":"a","optType":"o","data":{"z":1,"a":2},"user":[{"id":"u","name":"U"}]})",
      R"({"id":"m2","messageType":"c","user":[{"id":"x"},{"id":"u"}]})",
      R"({"id":"m3","messageType":"b","user":[{"id":"v2"}]})",
      R"({"id":"m4","messageType":"b","user":[{"id":"v2"},{"id":"u"}]})",
      R"({"id":"m5","messageType":"a"})",
      R"({"id":"m6","messageType":"a","user":[]})",
      R"({"id":"bad","messageType":"a","data":[1],"user":[{"id":"u"}]})",
      R"({"id":"bad2","messageType":"a","user":[{"id":1}]})",
  };
  for (const std::string& m : messages) s.Publish({"message", project, "x"}, m);
  s.Publish({"message", project}, R"({"id":"short","messageType":"a","user":[{"id":"u"}]})");  // two parts: dropped
  s.Publish({"message", project, "x", "y"}, R"({"id":"end","messageType":"a","user":[{"id":"u"}]})");

  for (Sub& sub : subs) {
    SCOPED_TRACE(sub.name);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < sub.want.size(); ++i) {
      const Value frame = sub.client->ReadJSON();
      ASSERT_EQ(frame["code"], 200) << frame.dump();
      got.push_back(frame["data"]["id"].get<std::string>());
      if (got.back() == "m1") {
        EXPECT_EQ(frame["data"], Value::parse(R"({"createTime":"","id":"m1","messageType":"a","optType":"o",
                                               "data":{"a":2,"z":1},"user":[{"id":"u","name":"U"}]})"));
      }
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = sub.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Nothing else: the last messages have been handled by now (those that
  // reached someone); a stray frame would show within this short read.
  for (Sub& sub : subs) {
    SCOPED_TRACE(sub.name);
    EXPECT_TRUE(sub.client->Silent(300ms)) << "an unexpected frame";
  }
}

}  // namespace
