// What the websocket endpoint tests share: a blocking websocket client, the
// stand-ins of the parts the endpoint does not use, and one service (real
// HTTP server with the token middleware, real mosquitto and Redis) per test
// binary.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/channel_map.h"
#include "internal/app/queue_handle.h"
#include "service/app/http_server.h"
#include "service/json/value.h"
#include "service/net/asio.h"
#include "tests/support/part_doubles.h"
#include "tests/support/require.h"
#include "tests/support/server.h"

namespace tests::ws {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;
// The write bound of the shared service (TheService).
inline constexpr auto kWriteTimeout = 2000ms;

// A name no other test or run uses.
std::string Unique(const std::string& prefix);
std::string UrlEncode(const std::string& s);

// The "token" parameter's value for a token: "Bearer " and the token.
std::string Bearer(const std::string& token);
// The endpoint's target: the kind, and the project, token and query
// parameters where given (the query URL-encoded here).
std::string Target(const std::string& kind, const std::string& project, const std::string& token,
                   const std::string& query = "");

using Headers = std::vector<std::pair<std::string, std::string>>;

// A blocking websocket client; every wait is bounded.
class WsClient {
 public:
  // headers: extra request headers of the upgrade ("Origin", ...);
  // receive_buffer: the socket's receive buffer in bytes (0: the system's),
  // small for a client meant to fall behind soon.
  WsClient(int port, const std::string& target, const Headers& headers = {}, int receive_buffer = 0);

  enum class Got { kFrame, kClosed, kNothing };
  // The next text frame into `text`.
  Got Read(std::string& text, std::chrono::milliseconds wait = kWait);
  // The next frame's text; throws when the connection ended or none came.
  std::string Frame();
  service::json::Value ReadJSON() { return service::json::Value::parse(Frame()); }
  // Whether the server ends the connection (after any frames it still sends).
  bool ClosedByServer();
  // True when no frame arrives within `wait` (a negative check, kept short).
  bool Silent(std::chrono::milliseconds wait);
  void Send(const std::string& text);

 private:
  bool Run(bool& done, std::chrono::milliseconds wait);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// Administrators are the holders of admin_token; projects beginning with
// "admin-fails" make the check fail.
class FakeAdmin : public app::api::AdminRoleChecker {
 public:
  void AdminRoleCheck(const service::context::Context&, const std::string& project, const std::string& token,
                      service::json::Value& out) const override;
  std::string admin_token;
};

using support::NoAPI;
using support::NoData;
using support::NoDB;

class WsRouter : public service::app::IRouter {
 public:
  explicit WsRouter(app::api::Websocket*& ws) : ws_(ws) {}
  std::string Prefixes() const override { return "/core"; }
  void Register(service::app::Engine& e) override;

 private:
  app::api::Websocket*& ws_;
};

inline constexpr char kRoot[] = "root-user";

// The websocket service behind the real server. `options` gets the root
// user kRoot, and the fake admin check unless it brings its own; the rest is
// the caller's. `db`: the SQL client it writes through (kept by the caller);
// none: one without a database. `data`, `api`: the data-access and platform
// clients the service hands on (kept by the caller); none: stand-ins that do
// nothing.
class Service {
 public:
  // `broker`: the MQTT broker to use; none: the shared one of the run.
  // `redis`: the Redis of the token store and the service; none: the shared one.
  Service(const std::string& name, app::api::WebsocketOptions options, service::gormdb::Client* db = nullptr,
          const support::ServerInfo* broker = nullptr, service::interfaces::DataAquisitionClient* data = nullptr,
          apiclient::Client* api = nullptr, const support::ServerInfo* redis = nullptr);
  ~Service();

  int Port() const { return server_->Port(); }
  service::pkg::auth::Auther& Auth() { return *auth_; }
  service::redisdb::Client& Redis() { return *redis_; }
  FakeAdmin& Admin() { return *admin_; }
  app::api::Websocket& Websocket() { return *ws_; }

  std::string Token(const std::string& project, const std::string& user);
  void Publish(const std::vector<std::string>& topic, const std::string& payload);
  // The user's data permissions, where the endpoint reads them.
  void SetPermissions(const std::string& project, const std::string& user, const std::string& node_in_user);

 private:
  std::shared_ptr<FakeAdmin> admin_ = std::make_shared<FakeAdmin>();
  std::unique_ptr<service::redisdb::Client> redis_;
  std::unique_ptr<service::pkg::auth::Auther> auth_;
  std::unique_ptr<service::mq::MQ> publisher_;
  std::unique_ptr<service::cron::Cron> cron_;
  NoDB no_db_;
  service::gormdb::Client& db_;
  NoData no_data_;
  NoAPI no_api_;
  service::interfaces::DataAquisitionClient& data_;
  apiclient::Client& api_;
  app::api::Websocket* ws_ptr_ = nullptr;
  WsRouter router_;
  // Released before the queue client, which keeps calling into it until then.
  std::unique_ptr<service::app::Server> server_;
  std::unique_ptr<service::mq::MQ> mq_;
  std::unique_ptr<app::QueueHandle> queue_;  // the queue as the service has it
  std::unique_ptr<app::api::Websocket> ws_;
};

// A service that lives until the binary's last test has ended (sessions may
// outlast a test), and is stopped then, before the process exits: its
// threads would otherwise run on while the exit destroys the loggers and
// stores they use. Stopped in the reverse order of their making.
Service& ForTheRun(std::unique_ptr<Service> service);

// The service of this test binary, shared by its tests, for the run
// (ForTheRun). CORS is on with "http://allowed.example" listed; the write
// bound is kWriteTimeout.
Service& TheService();

// A broker of this binary's own, started at first use. Every service with a
// SQL client writes what it receives, and other test binaries run such
// services on the shared broker at the same time: tests that count rows or
// announcements give their services this one.
const support::ServerInfo& OwnBroker();

// The registry of a kind in TheService() (or in s), or nullptr for a kind
// without one.
app::model::entity::ChannelMapBase* Registry(const std::string& kind);
app::model::entity::ChannelMapBase* Registry(Service& s, const std::string& kind);

// Revokes the token and returns the error the token authority now gives
// for it (empty when it still accepts it).
std::string RevocationError(Service& s, const std::string& token);

// {"code":400,"error":name,"message":message}
service::json::Value ErrorFrame(const std::string& name, const std::string& message);

// Reads n frames and sorts them (events are handled concurrently, so their
// order is not fixed).
std::vector<std::string> Frames(WsClient& c, std::size_t n);
std::vector<std::string> Sorted(std::vector<std::string> v);

// Waits (bounded) until the registry holds n subscriptions of the project;
// the registry tells nobody, so this polls.
bool WaitCount(app::model::entity::ChannelMapBase& m, const std::string& project, std::size_t n,
               std::chrono::milliseconds wait = kWait);

}  // namespace tests::ws

#define REQUIRE_SERVERS()                                       \
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);         \
  VESPRIN_REQUIRE_SERVER(mosquitto, tests::support::Mosquitto); \
  (void)redis;                                                  \
  (void)mosquitto
