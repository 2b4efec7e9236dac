// The websocket push service from outside: the real HTTP server with the
// token middleware and the endpoint, a real websocket client, mosquitto for
// the events, Redis for the token store and the login information.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/token_batcher.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/value.h"
#include "service/logger/flusher.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/support/log_lines.h"
#include "tests/support/servers.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
using namespace tests::ws;
using service::context::Background;
using service::json::Value;
using namespace std::chrono_literals;

TEST(WebsocketTest, TimeNeedsNoTokenAndSendsTheTimeAtOnceAndThenEveryTenSeconds) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  WsClient c(s.Port(), "/core/ws/time");
  std::string text;
  ASSERT_EQ(c.Read(text, 3s), WsClient::Got::kFrame) << "the first time frame should come at once";
  const Value frame = Value::parse(text);
  ASSERT_TRUE(frame.is_object());
  ASSERT_EQ(frame.size(), 1u) << frame.dump();
  ASSERT_TRUE(frame.contains("time") && frame["time"].is_number()) << frame.dump();
  EXPECT_GT(frame["time"].get<double>(), 1.6e12) << "milliseconds since the epoch";
  ASSERT_EQ(c.Read(text, 15s), WsClient::Got::kFrame) << "no second time frame within 15 s";
  const Value again = Value::parse(text);
  ASSERT_TRUE(again.contains("time") && again["time"].is_number()) << text;
  const double gap = again["time"].get<double>() - frame["time"].get<double>();
  EXPECT_GE(gap, 9500) << "the period is 10 s";
  EXPECT_LE(gap, 12000) << "the period is 10 s";
}

// Bad requests of every kind: the error frame of the first check that fails,
// the connection ended, and nothing left in a registry.
TEST(WebsocketTest, ABadRequestGetsItsErrorFrameAndRegistersNothing) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("checks");
  const std::string token = s.Token(project, "checks-user");
  const std::string root = Bearer(s.Token(project, kRoot));
  std::string empty_token_error;
  try {
    s.Auth().ParseUserID(Background(), "");
  } catch (const std::exception& e) {
    empty_token_error = e.what();
  }
  ASSERT_FALSE(empty_token_error.empty());
  const Value no_token = ErrorFrame("token", "websocket请求未包含token");
  const Value no_bearer = ErrorFrame("user", "获取当前用户ID失败:" + empty_token_error);
  const Value bad_kind = ErrorFrame("query", "请求参数中订阅类型的值不正确");
  const Value bad_level = ErrorFrame("level", "请求参数query中level字段不存在或格式错误");
  const Value undecodable;  // a "query" frame: "websocket请求参数解序列化失败:..."

  struct Case {
    const char* name;
    std::string kind;
    std::string token;
    std::string query;
    Value frame;
  };
  const std::vector<Case> cases = {
      {"a kind without a token", "report", "", "", no_token},
      {"every kind needs the token", "message", "", "{}", no_token},
      {"systemvariable needs the token", "systemvariable", "", "", no_token},
      {"a token without the Bearer prefix", "report", token, "", no_bearer},
      {"systemvariable: a token without the Bearer prefix", "systemvariable", token, "", no_bearer},
      {"a kind in another letter case", "Report", Bearer(token), "{}", bad_kind},
      {"an unknown kind", "nothing", Bearer(token), "{}", bad_kind},
      {"a message query that does not decode", "message", Bearer(token), R"({"type":1})", undecodable},
      {"computerecord: a list", "computerecord", root, "[]", undecodable},
      {"computerecord: a number for the project", "computerecord", root, R"({"projectId":5})", undecodable},
      {"historycomputed: an object, not a list", "historycomputed", root, R"({"projectid":"p","requestid":"q"})",
       undecodable},
      {"historycomputed: a text for the progress", "historycomputed", root, R"([{"progress":"half"}])", undecodable},
      {"logs: no level", "logs", root, R"({"tableId":"T","id":"R"})", bad_level},
      {"logs: a null level", "logs", root, R"({"tableId":"T","level":null})", bad_level},
      {"logs: an empty level list", "logs", root, R"({"tableId":"T","level":[]})", bad_level},
      {"logs: an empty id", "logs", root, R"({"tableId":"T","id":"","level":["A"]})",
       ErrorFrame("id", "请求参数query中id字段不存在或格式错误")},
      {"logs: a number for the table", "logs", root, R"({"tableId":7,"level":["A"]})", undecodable},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient c(s.Port(), Target(tc.kind, project, tc.token, tc.query));
    const Value frame = c.ReadJSON();
    if (tc.frame.is_null()) {
      EXPECT_EQ(frame["error"], "query") << frame.dump();
      EXPECT_TRUE(frame["message"].get<std::string>().starts_with("websocket请求参数解序列化失败:")) << frame.dump();
    } else {
      EXPECT_EQ(frame, tc.frame);
    }
    EXPECT_TRUE(c.ClosedByServer()) << "the connection should end after the error frame";
  }
  for (const Case& tc : cases) {
    if (auto* registry = Registry(tc.kind)) {
      EXPECT_EQ(registry->Count(project), 0u) << tc.kind;
    }
  }
}

// The endpoint reads the token and the project from the URL's parameters:
// the headers of the same names are not read.
TEST(WebsocketTest, TheTokenAndTheProjectComeFromTheURLNotFromHeaders) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("headers");
  // A project token reads its own project only: this one is of "default".
  const std::string token = s.Token("default", "u");
  {
    WsClient c(s.Port(), Target("report", project, ""), {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(c.ReadJSON(), ErrorFrame("token", "websocket请求未包含token"));
    EXPECT_TRUE(c.ClosedByServer());
  }
  const std::size_t before = Registry("report")->Count("default");
  WsClient c(s.Port(), Target("report", "", Bearer(token)), {{"x-request-project", project}});
  ASSERT_TRUE(WaitCount(*Registry("report"), "default", before + 1)) << "not subscribed to \"default\"";
  EXPECT_EQ(Registry("report")->Count(project), 0u) << "the header's project was used";
  const std::string id = Unique("to-default");
  s.Publish({"report", "default", "x"}, R"({"id":")" + id + R"("})");
  EXPECT_EQ(c.ReadJSON()["data"]["id"], id);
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
  ASSERT_TRUE(WaitCount(*Registry("message"), project, 1)) << "the subscription never registered";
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
  ASSERT_TRUE(WaitCount(*Registry("report"), a, 1));
  ASSERT_TRUE(WaitCount(*Registry("report"), b, 1));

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
  ASSERT_TRUE(WaitCount(*Registry("report"), project, 1));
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
  ASSERT_TRUE(WaitCount(*Registry("report"), project, 1)) << "the connection should go on as a non-administrator";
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
  EXPECT_TRUE(WaitCount(*Registry("report"), project, 1)) << "a permission list that decodes lets the user in";
  // The root user's permissions are never read.
  s.Redis().HSet(Background(), project + ":loginInfo", {{kRoot, "not json at all"}});
  WsClient root(s.Port(), Target("report", project, Bearer(s.Token(project, kRoot))));
  EXPECT_TRUE(WaitCount(*Registry("report"), project, 2)) << "the root user was refused";
  s.Publish({"report", project, "x"}, R"({"id":"to-root"})");
  EXPECT_EQ(root.ReadJSON()["data"]["id"], "to-root");
  s.Redis().Del(Background(), {project + ":loginInfo"});
}

// For every kind with a registry: a frame passes, the token is revoked, and
// the next event that passes the filter ends the subscription instead.
TEST(WebsocketTest, ARevokedTokenEndsTheSubscriptionAtItsNextFrame) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  struct Case {
    std::string kind;
    std::string user;
    std::string query;  // "P" stands for the project
    std::vector<std::string> topic;  // after the kind and the project
    std::string event;
  };
  const std::vector<Case> cases = {
      {"report", "u", "", {"x"}, R"({"id":"e"})"},
      {"systemvariable", "u", "", {"v"}, R"({"k":1})"},
      {"logs", kRoot, R"({"tableId":"T","level":["A"]})", {"A", "T", "R"}, R"({"message":"m"})"},
      {"message", "u", R"({"all":true})", {"x"}, R"({"id":"e","messageType":"t","user":[{"id":"u"}]})"},
      {"computerecord", kRoot, R"({"projectId":"P"})", {"t", "r"}, R"({"field":"f"})"},
      {"historycomputed", "u", R"([{"projectid":"P","requestid":"q"}])", {"q"}, R"({"progress":1})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    const std::string project = Unique("revoke-" + tc.kind);
    std::string query = tc.query;
    if (const auto at = query.find("\"P\""); at != std::string::npos) query.replace(at, 3, "\"" + project + "\"");
    std::vector<std::string> topic = {tc.kind, project};
    topic.insert(topic.end(), tc.topic.begin(), tc.topic.end());
    auto& registry = *Registry(tc.kind);

    const std::string token = s.Token(project, tc.user);
    WsClient c(s.Port(), Target(tc.kind, project, Bearer(token), query));
    ASSERT_TRUE(WaitCount(registry, project, 1));
    s.Publish(topic, tc.event);
    EXPECT_EQ(c.ReadJSON()["code"], 200) << "the event does not pass the filter";

    const std::string revoked = RevocationError(s, token);
    ASSERT_FALSE(revoked.empty()) << "the token authority still accepts the revoked token";
    s.Publish(topic, tc.event);
    EXPECT_EQ(c.ReadJSON(), ErrorFrame("user", "获取当前用户ID失败:" + revoked));
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(WaitCount(registry, project, 0)) << "the subscription stayed in its registry";
  }
}

// Redis frozen (SIGSTOP) under a subscriber: the tokens of its events cannot
// be checked, so none of them is written (each is dropped and counted), the
// connection stays, and after SIGCONT events flow again. No frame arrives
// older than the give-up.
TEST(WebsocketTest, AFrozenTokenStoreDropsTheFramesItCannotCheckAndKeepsTheConnection) {
  REQUIRE_SERVERS();
  VESPRIN_OWN_SERVER(own, "redis");
  api::WebsocketOptions options;
  Service s("frozen-redis", options, nullptr, nullptr, nullptr, nullptr, &own->Info());
  api::TokenBatcher& tokens = static_cast<api::WebsocketService&>(s.Websocket()).Tokens();
  const std::string project = Unique("frozen");
  WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, kRoot))));
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 1));

  using Clock = std::chrono::steady_clock;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  // An event's id carries when it was published: "<name>@<ms>".
  auto publish = [&](const std::string& name) {
    s.Publish({"report", project, "x"}, R"({"id":")" + name + "@" + std::to_string(now_ms()) + R"("})");
  };
  // The next frame's event name, after checking that it is not older than
  // the give-up.
  auto next_name = [&]() -> std::string {
    const Value frame = c.ReadJSON();
    if (frame["code"] != 200 || !frame["data"]["id"].is_string()) return frame.dump();
    const std::string id = frame["data"]["id"].get<std::string>();
    const std::size_t at = id.find('@');
    if (at == std::string::npos) return id;
    EXPECT_LE(now_ms() - std::stoll(id.substr(at + 1)), options.Delivery.GiveUp.count())
        << "a frame older than the give-up: " << id;
    return id.substr(0, at);
  };
  publish("before");
  EXPECT_EQ(next_name(), "before");

  const pid_t pid = own->Pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    bool done = false;
    void operator()() {
      if (!done) kill(pid, SIGCONT);
      done = true;
    }
    ~Resume() { (*this)(); }
  } resume{pid};
  const std::uint64_t dropped_before = tokens.DroppedUnchecked();
  constexpr int kFrozen = 20;
  const auto lines = tests::support::LogLinesOf([&] {
    for (int i = 0; i < kFrozen; ++i) publish("frozen-" + std::to_string(i));
    const auto until = Clock::now() + kWait;
    while (tokens.DroppedUnchecked() - dropped_before < kFrozen && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    service::logger::FlushCounts();
  });
  // The drops are said with the store that could not be asked, by its address.
  const std::string store = "Redis " + own->Info().Address();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line["msg"].template get<std::string>().rfind("订阅者的令牌未能及时检查", 0) == 0 &&
           line.value("detail", "").find(store) != std::string::npos;
  })) << "the drop line does not name " << store;
  ASSERT_EQ(tokens.DroppedUnchecked() - dropped_before, static_cast<std::uint64_t>(kFrozen))
      << "the events of the freeze were not all dropped within " << kWait.count() << " s";
  resume();

  publish("after");
  EXPECT_EQ(next_name(), "after") << "an event of the freeze was written, or the connection ended";
  EXPECT_EQ(Registry(s, "report")->Count(project), 1u);
  EXPECT_TRUE(c.Silent(200ms)) << "an unexpected frame";
}

// A subscriber that reads nothing has a backlog queued when its token is
// revoked. When it reads again it gets what had left for its socket before,
// none of the backlog, then the "user" frame and the end of the connection,
// with no further event: a frame is written only under an answer from a
// round begun at most a round's deadline before the write.
TEST(WebsocketTest, ARevokedTokenGetsNoneOfItsBacklogAndTheUserFrameWithoutAnotherEvent) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;  // the write bound far beyond the test's pause
  static Service& s = ForTheRun(std::make_unique<Service>(Unique("backlog"), options));
  const std::string project = Unique("backlog");
  const std::string token = s.Token(project, "u");
  WsClient stuck(s.Port(), Target("report", project, Bearer(token)), {}, 16 * 1024);
  WsClient reader(s.Port(), Target("report", project, Bearer(s.Token(project, kRoot))));
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 2));

  // A report's frame carries its id: ids of 2 KB.
  constexpr int kBacklog = 2000;
  const std::string pad(2000, 'x');
  for (int i = 0; i < kBacklog; ++i) {
    s.Publish({"report", project, "x"}, R"({"id":"e)" + std::to_string(i) + "-" + pad + R"("})");
  }
  s.Publish({"report", project, "x"}, R"({"id":"last"})");
  // One topic keeps its order: once the reader has the last event, the stuck
  // subscriber's queue has been offered every one.
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(reader.ReadJSON()["code"], 200);
  ASSERT_EQ(reader.ReadJSON()["data"]["id"], "last");

  const std::string revoked = RevocationError(s, token);
  ASSERT_FALSE(revoked.empty()) << "the token authority still accepts the revoked token";
  // The answers of the rounds before the revocation age past their use.
  std::this_thread::sleep_for(api::TokenBatcher::kDeadline + 500ms);

  int data = 0;
  Value frame;
  for (;;) {
    frame = stuck.ReadJSON();
    if (frame["code"] != 200) break;
    ++data;
  }
  std::cout << "data frames after the revocation: " << data << " of " << kBacklog + 1 << "\n";
  EXPECT_EQ(frame, ErrorFrame("user", "获取当前用户ID失败:" + revoked));
  EXPECT_TRUE(stuck.ClosedByServer());
  // What had left for the socket: the stream's 64 KiB, the kernel's buffers
  // of both ends, about a hundred frames of 2 KB.
  EXPECT_LT(data, kBacklog / 10) << "frames of the backlog were written after the revocation";
}

// A loop with a backlog writes it a few frames a turn, letting the I/O
// thread's other connections go between its turns: a subscriber that read
// nothing while thousands of values were queued for it gets every one, in
// order, and so does a reader beside it.
TEST(WebsocketTest, ABacklogWrittenInTurnsArrivesWholeAndInOrder) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;  // the write bound far beyond the late client's pause
  static Service& s = ForTheRun(std::make_unique<Service>(Unique("turns"), options));
  const std::string project = Unique("turns");
  WsClient late(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))), {}, 16 * 1024);
  WsClient reader(s.Port(), Target("report", project, Bearer(s.Token(project, kRoot))));
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 2));

  constexpr int kBacklog = 2000;  // within the queue's 2500, hundreds of turns
  for (int i = 0; i < kBacklog; ++i) s.Publish({"report", project, "x"}, R"({"id":"e)" + std::to_string(i) + R"("})");
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(reader.ReadJSON()["data"]["id"], "e" + std::to_string(i));
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(late.ReadJSON()["data"]["id"], "e" + std::to_string(i));
}

TEST(WebsocketTest, TheClosingOfAClientRemovesItsSubscription) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string project = Unique("leave");
  {
    WsClient c(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))));
    ASSERT_TRUE(WaitCount(*Registry("report"), project, 1));
  }
  EXPECT_TRUE(WaitCount(*Registry("report"), project, 0)) << "a closed connection stayed registered";
}

TEST(WebsocketTest, AnOriginOutsideTheCORSListIsRefusedAndRequestsWithoutOneOrListedPass) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  EXPECT_THROW(WsClient(s.Port(), "/core/ws/time", {{"Origin", "http://evil.example"}}), std::runtime_error);
  WsClient listed(s.Port(), "/core/ws/time", {{"Origin", "http://allowed.example"}});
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
  ASSERT_TRUE(WaitCount(*Registry("report"), project, 1));
  const std::string big = R"({"id":")" + std::string(256 * 1024, 'x') + R"("})";
  bool dropped = false;
  for (int batch = 0; batch < 40 && !dropped; ++batch) {
    for (int i = 0; i < 8; ++i) s.Publish({"report", project, "x"}, big);
    dropped = WaitCount(*Registry("report"), project, 0, kWriteTimeout * 2);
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
  ASSERT_TRUE(WaitCount(*Registry("message"), project, 5));
  ASSERT_TRUE(WaitCount(*Registry("message"), other_project, 1));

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
