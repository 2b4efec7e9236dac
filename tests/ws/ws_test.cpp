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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "internal/app/api/websocket_service.h"
#include "service/app/http_server.h"
#include "service/config/config.h"
#include "service/cron/cron.h"
#include "service/gormdb/client.h"
#include "service/init/auther/auther.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/value.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/net/asio.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "service/web/middleware/token.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace api = app::api;
namespace support = tests::support;
using service::context::Background;
using service::json::Value;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr auto kWriteTimeout = std::chrono::milliseconds(2000);

std::string Unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A blocking websocket client; every wait is bounded.
class WsClient {
 public:
  WsClient(int port, const std::string& target, const std::string& origin = "") : ws_(ioc_) {
    if (!origin.empty()) {
      ws_.set_option(beast::websocket::stream_base::decorator(
          [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    beast::get_lowest_layer(ws_).expires_after(kWait);
    beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                  static_cast<unsigned short>(port)));
    beast::error_code ec;
    bool done = false;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    Run(done);
    if (ec) throw std::runtime_error("websocket handshake failed: " + ec.message());
    beast::get_lowest_layer(ws_).expires_never();
  }

  // The next text frame, or none when the server closed the connection.
  std::optional<std::string> Read(std::chrono::milliseconds wait = kWait) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!Run(done, wait)) return std::string("<nothing>");
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  // The next frame as JSON; fails the test when the connection ended.
  Value ReadJSON() {
    auto text = Read();
    if (!text) throw std::runtime_error("the server closed the connection instead of sending a frame");
    if (*text == "<nothing>") throw std::runtime_error("no frame within the wait");
    return Value::parse(*text);
  }

  // Whether the server ends the connection (after any frames it still sends).
  bool ClosedByServer() {
    for (int i = 0; i < 100; ++i) {
      auto text = Read();
      if (!text) return true;
      if (*text == "<nothing>") return false;
    }
    return false;
  }

  // True when no frame arrives within `wait` (a negative check, kept short).
  bool Silent(std::chrono::milliseconds wait) {
    auto text = Read(wait);
    return text && *text == "<nothing>";
  }

  void Send(const std::string& text) {
    beast::error_code ec;
    bool done = false;
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    Run(done);
    if (ec) throw std::runtime_error("write failed: " + ec.message());
  }

 private:
  bool Run(bool& done, std::chrono::milliseconds wait = kWait) {
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (done) return true;
    // Abandon the read: cancel it and let its handler run.
    beast::get_lowest_layer(ws_).cancel();
    ioc_.restart();
    while (!done) ioc_.run_one();
    beast::get_lowest_layer(ws_).close();
    return false;
  }

  asio::io_context ioc_;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

class FakeAdmin : public api::AdminRoleChecker {
 public:
  void AdminRoleCheck(const service::context::Context&, const std::string& project, const std::string& token,
                      Value& out) const override {
    if (project.starts_with("admin-fails")) throw std::runtime_error("请求错误, role service down");
    out["data"] = !admin_token.empty() && token == admin_token;
  }
  std::string admin_token;
};

class NoDB : public service::gormdb::Client {};
class NoData : public service::interfaces::DataAquisitionClient {};
class NoAPI : public apiclient::Client {};

class WsRouter : public service::app::IRouter {
 public:
  explicit WsRouter(api::Websocket*& ws) : ws_(ws) {}
  std::string Prefixes() const override { return "/core"; }
  void Register(service::app::Engine& e) override {
    e.Group("/core").Group("/ws").GET("/:type", [this](service::app::RequestContext& c) { ws_->ReceiveDataWs(c); });
  }

 private:
  api::Websocket*& ws_;
};

// One service for the whole binary: each test uses projects of its own.
class Service {
 public:
  Service() : router_(ws_ptr_) {
    service::redisdb::Redis rc;
    rc.Addrs = {support::Redis().host + ":" + std::to_string(support::Redis().port)};
    redis_ = service::redisdb::NewRedisDB(rc);
    service::config::JWTAuth jc;
    jc.Enable = true;
    jc.SigningKey = "ws-test-signing-key";
    jc.Expired = 3600;
    jc.RedisPrefix = Unique("ws-test");
    auth_ = service::init::auther::NewAuth(*redis_, jc);

    service::mq::Config mc;
    mc.MQType = "MQTT";
    mc.MQTT.Host = support::Mosquitto().host;
    mc.MQTT.Port = support::Mosquitto().port;
    mc.MQTT.ClientIdPrefix = Unique("ws-service");
    mq_ = service::mq::NewMQ(mc);
    mc.MQTT.ClientIdPrefix = Unique("ws-publisher");
    publisher_ = service::mq::NewMQ(mc);
    cron_ = service::cron::InitCron();

    api::WebsocketOptions options;
    options.RootUserName = [] { return std::string("root-user"); };
    options.CORSEnable = true;
    options.AllowOrigins = {"http://allowed.example"};
    options.WriteTimeout = kWriteTimeout;
    options.AdminCheck = admin_;
    ws_ = api::NewWebsocket(*auth_, db_, *redis_, *cron_, *mq_, api_, data_, options);
    ws_ptr_ = ws_.get();

    service::config::Config app;
    app.ServerName = "ws-test";
    app.RunMode = "test";
    app.Server.HTTP.Host = "127.0.0.1";
    app.Server.HTTP.Port = 0;
    app.Server.HTTP.Timeout = 30;
    service::app::Http http{&router_, {service::web::middleware::TokenMiddleware(*auth_, "root-user")}};
    server_ = service::app::InitHttpServer(http, nullptr, app);
    server_->Start();
  }

  int Port() const { return server_->Port(); }
  service::pkg::auth::Auther& Auth() { return *auth_; }
  service::redisdb::Client& Redis() { return *redis_; }

  std::string Token(const std::string& project, const std::string& user) {
    return auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken();
  }
  void Publish(const std::vector<std::string>& topic, const std::string& payload) {
    publisher_->Publish(Background(), topic, payload);
  }

  std::shared_ptr<FakeAdmin> admin_ = std::make_shared<FakeAdmin>();

 private:
  std::unique_ptr<service::redisdb::Client> redis_;
  std::unique_ptr<service::pkg::auth::Auther> auth_;
  std::unique_ptr<service::mq::MQ> publisher_;
  std::unique_ptr<service::cron::Cron> cron_;
  NoDB db_;
  NoData data_;
  NoAPI api_;
  api::Websocket* ws_ptr_ = nullptr;
  WsRouter router_;
  // Released before the queue client, which keeps calling into it until then.
  std::unique_ptr<service::app::HttpServer> server_;
  std::unique_ptr<service::mq::MQ> mq_;
  std::unique_ptr<api::Websocket> ws_;
};

Service& TheService() {
  static auto* s = new Service();  // lives until the process exits: sessions may outlast a test
  return *s;
}

#define REQUIRE_SERVERS()                                  \
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);    \
  VESPRIN_REQUIRE_SERVER(mosquitto, tests::support::Mosquitto); \
  (void)redis;                                             \
  (void)mosquitto

std::string Target(const std::string& kind, const std::string& project, const std::string& token,
                   const std::string& query = "") {
  std::string t = "/core/ws/" + kind + "?x-request-project=" + project;
  if (!token.empty()) t += "&token=" + token;
  if (!query.empty()) t += "&query=" + query;
  return t;
}

std::string Bearer(const std::string& token) { return "Bearer%20" + token; }

Value ErrorFrame(const std::string& name, const std::string& message) {
  return Value{{"code", 400}, {"error", name}, {"message", message}};
}

// Waits (bounded) until the registry holds n subscriptions of the project.
bool WaitCount(app::model::entity::ChannelMap& m, const std::string& project, std::size_t n,
               std::chrono::milliseconds wait = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (m.Count(project) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WebsocketTest, TimeNeedsNoTokenAndSendsTheTimeAtOnce) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  WsClient c(s.Port(), "/core/ws/time");
  const Value frame = c.ReadJSON();
  ASSERT_TRUE(frame.is_object());
  ASSERT_EQ(frame.size(), 1u) << frame.dump();
  ASSERT_TRUE(frame.contains("time"));
  EXPECT_TRUE(frame["time"].is_number()) << frame.dump();
  EXPECT_GT(frame["time"].get<double>(), 1.6e12) << "milliseconds since the epoch";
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
