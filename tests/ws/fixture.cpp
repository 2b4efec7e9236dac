/*
 * Runs a websocket service inside the test process and drives it with a client whose calls block.
 * A Service joins auth, Redis, a message queue, cron and an HTTP server; a test takes a token from
 * it, connects a WsClient to a path built by Target, and publishes over a second queue connection.
 * Each handshake, read or write of the client starts one asynchronous operation and pumps the
 * client's own io_context until the handler has run. Services shared between tests are handed to a
 * GoogleTest environment, which destroys them after the last test.
 */
#include "tests/ws/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/token_batcher.h"
#include "service/config/config.h"
#include "service/cron/cron.h"
#include "service/init/auther/auther.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "service/web/middleware/token.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/servers.h"

namespace tests::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace api = app::api;
using service::context::Background;
using service::json::Value;

// The process id separates test programs running at once, and the atomic counter separates calls
// within one. The third call in process 812 with "ws" gives "ws-812-3".
std::string Unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which
  // UTF-8 text would give with a signed char. A space becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The space is already percent-encoded because Target inserts the token as it is.
std::string Bearer(const std::string& token) { return "Bearer%20" + token; }

// Empty values are left out, and only the query is encoded, so project and token must already be
// fit for a URL. Project "p1", no token and query "a=b" give "?x-request-project=p1&query=a%3Db".
std::string Target(const std::string& kind, const std::string& project, const std::string& token,
                   const std::string& query) {
  std::string t = "/core/ws/" + kind;
  char sep = '?';
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    t += sep + std::string(name) + "=" + value;
    sep = '&';
  };
  add("x-request-project", project);
  add("token", token);
  add("query", UrlEncode(query));
  return t;
}

WsClient::WsClient(int port, const std::string& target, const Headers& headers, int receive_buffer) : ws_(ioc_) {
  if (!headers.empty()) {
    // The headers are captured by copy, since the stream keeps the decorator and calls it later,
    // during the handshake.
    ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  }
  beast::get_lowest_layer(ws_).expires_after(kWait);
  // The buffer size must be set before connecting, because TCP settles its window scaling while
  // the connection is set up. The socket is opened by hand since options need an open one.
  if (receive_buffer > 0) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  beast::get_lowest_layer(ws_).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::error_code ec;
  bool done = false;
  ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  Run(done, kWait);
  if (ec) throw std::runtime_error("websocket handshake failed: " + ec.message());
  // Without this, the expiry set before connecting would still apply to later reads and writes and
  // fail them.
  beast::get_lowest_layer(ws_).expires_never();
}

// Any read error counts as kClosed, and text changes only on kFrame. After kNothing the connection
// is gone, because Run closes the socket on a timeout.
WsClient::Got WsClient::Read(std::string& text, std::chrono::milliseconds wait) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool done = false;
  ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // The timeout is tested before ec, as cancelling the read also sets an error and would otherwise
  // look like a close by the server.
  if (!Run(done, wait)) return Got::kNothing;
  if (ec) return Got::kClosed;
  text = beast::buffers_to_string(buffer.data());
  return Got::kFrame;
}

std::string WsClient::Frame() {
  std::string text;
  switch (Read(text)) {
    case Got::kFrame:
      return text;
    case Got::kClosed:
      throw std::runtime_error("the server closed the connection instead of sending a frame");
    case Got::kNothing:
      break;
  }
  throw std::runtime_error("no frame within the wait");
}

// Frames still queued ahead of the close are read and dropped, up to 100. Each read has its own
// wait, so a server that keeps sending can hold this call for many waits.
bool WsClient::ClosedByServer() {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    const Got g = Read(text);
    if (g == Got::kClosed) return true;
    if (g == Got::kNothing) return false;
  }
  return false;
}

// A true result costs the connection, so this belongs at the end of a client's use. A frame that
// does arrive is consumed, and a closed connection gives false.
bool WsClient::Silent(std::chrono::milliseconds wait) {
  std::string text;
  return Read(text, wait) == Got::kNothing;
}

void WsClient::Send(const std::string& text) {
  beast::error_code ec;
  bool done = false;
  // The buffer only refers to text, which stays valid because Run does not return before the
  // handler has run.
  ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  Run(done, kWait);
  if (ec) throw std::runtime_error("write failed: " + ec.message());
}

// Pumps handlers until done is set or the wait has passed. The flag belongs to the caller and is
// set by the operation's handler on this same thread.
bool WsClient::Run(bool& done, std::chrono::milliseconds wait) {
  // An io_context that ran out of work stays stopped, and would run nothing more without a
  // restart.
  ioc_.restart();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
  }
  if (done) return true;
  // Abandon the operation: cancel it and let its handler run.
  beast::get_lowest_layer(ws_).cancel();
  // This wait has no deadline: the cancelled handler writes to the caller's local variables, so
  // returning earlier would leave it with dangling references.
  ioc_.restart();
  while (!done) ioc_.run_one();
  beast::get_lowest_layer(ws_).close();
  return false;
}

void FakeAdmin::AdminRoleCheck(const service::context::Context&, const std::string& project,
                               const std::string& token, Value& out) const {
  if (project.starts_with("admin-fails")) throw std::runtime_error("请求错误, role service down");
  // An empty admin_token matches nobody, not even a request with an empty token.
  out["data"] = !admin_token.empty() && token == admin_token;
}

void WsRouter::Register(service::app::Engine& e) {
  e.Group("/core").Group("/ws").GET("/:type", [this](service::app::RequestContext& c) { ws_->ReceiveDataWs(c); });
}

// Null dependencies fall back to the fixture's own members or to the shared test servers.
Service::Service(const std::string& name, api::WebsocketOptions options, service::gormdb::Client* db,
                 const support::ServerInfo* broker, service::interfaces::DataAquisitionClient* data,
                 apiclient::Client* api, const support::ServerInfo* redis)
    : db_(db != nullptr ? *db : no_db_),
      data_(data != nullptr ? *data : no_data_),
      api_(api != nullptr ? *api : no_api_),
      router_(ws_ptr_) {
  service::redisdb::Redis rc;
  rc.Addrs = {(redis != nullptr ? *redis : support::Redis()).Address()};
  redis_ = service::redisdb::NewRedisDB(rc);
  service::config::JWTAuth jc;
  jc.Enable = true;
  jc.SigningKey = name + "-signing-key";
  jc.Expired = 3600;
  jc.RedisPrefix = Unique(name);
  auth_ = service::init::auther::NewAuth(*redis_, jc);

  service::mq::Config mc;
  mc.MQType = "MQTT";
  const support::ServerInfo& mqtt = broker != nullptr ? *broker : support::Mosquitto();
  mc.MQTT.Host = mqtt.host;
  mc.MQTT.Port = mqtt.port;
  mc.MQTT.ClientIdPrefix = Unique(name + "-service");
  mq_ = service::mq::NewMQ(mc);
  // The second client needs its own id prefix, since an MQTT broker drops a connected client when
  // another arrives with the same id.
  mc.MQTT.ClientIdPrefix = Unique(name + "-publisher");
  publisher_ = service::mq::NewMQ(mc);
  cron_ = service::cron::InitCron();

  options.RootUserName = [] { return std::string(kRoot); };
  if (!options.AdminCheck) options.AdminCheck = admin_;
  queue_ = std::make_unique<app::QueueHandle>(*mq_);
  ws_ = api::NewWebsocket(*auth_, db_, *redis_, *cron_, *queue_, api_, data_, options);
  // The router was constructed from this pointer, so it is set before Start lets requests in.
  ws_ptr_ = ws_.get();

  service::config::Config app;
  app.ServerName = name;
  app.RunMode = "test";
  app.Server.HTTP.Host = "127.0.0.1";
  // Port 0 asks the system for a free port.
  app.Server.HTTP.Port = 0;
  app.Server.HTTP.Timeout = 30;
  service::app::Http http{&router_,
                          {service::web::middleware::TokenMiddleware(*auth_, kRoot, {}, api::TokenBatcher::kDeadline)}};
  server_ = service::app::InitHttpServer(http, nullptr, app);
  server_->Start();
}

// As the wiring: the queue goes before the service, so that no handler and
// no reconnect callback (a first connection's, late on a loaded machine)
// reaches the released service; its publications fail from then on.
Service::~Service() {
  queue_->Close();
  mq_.reset();
  ws_.reset();
}

std::string Service::Token(const std::string& project, const std::string& user) {
  return auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken();
}

void Service::Publish(const std::vector<std::string>& topic, const std::string& payload) {
  publisher_->Publish(Background(), topic, payload);
}

// node_in_user is pasted in unquoted, so it must be valid JSON itself: ["n1"] stores
// {"nodeInUser":["n1"]}.
void Service::SetPermissions(const std::string& project, const std::string& user, const std::string& node_in_user) {
  redis_->HSet(Background(), project + ":loginInfo", {{user, R"({"nodeInUser":)" + node_in_user + "}"}});
}

namespace {

// Stops the services of the run once its last test has ended: GoogleTest
// tears its environments down inside RUN_ALL_TESTS, before main returns.
class ServicesOfTheRun : public ::testing::Environment {
 public:
  // The reference holds until TearDown: when the vector grows it moves the pointers, not the
  // services.
  Service& Keep(std::unique_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    services_.push_back(std::move(service));
    return *services_.back();
  }
  // The list is swapped out under the lock and emptied outside it, so slow destructors do not hold
  // the mutex. The newest service goes first.
  void TearDown() override {
    std::vector<std::unique_ptr<Service>> stopping;
    {
      std::lock_guard lock(mutex_);
      stopping.swap(services_);
    }
    while (!stopping.empty()) stopping.pop_back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Service>> services_;
};

ServicesOfTheRun& TheRun() {
  // GoogleTest owns the environment and deletes it after the run.
  static auto* run = static_cast<ServicesOfTheRun*>(::testing::AddGlobalTestEnvironment(new ServicesOfTheRun));
  return *run;
}

// Registered before main, so that a service made during the run is kept.
[[maybe_unused]] ServicesOfTheRun& registered = TheRun();

}  // namespace

Service& ForTheRun(std::unique_ptr<Service> service) { return TheRun().Keep(std::move(service)); }

// Built on the first call and shared afterwards, so state left by one test is visible to the next.
Service& TheService() {
  static Service& s = []() -> Service& {
    api::WebsocketOptions options;
    options.CORSEnable = true;
    options.AllowOrigins = {"http://allowed.example"};
    options.WriteTimeout = kWriteTimeout;
    return ForTheRun(std::make_unique<Service>(program_invocation_short_name, options));
  }();
  return s;
}

app::model::entity::ChannelMapBase* Registry(Service& s, const std::string& kind) {
  // The cast is unchecked and relies on the object really being an api::WebsocketService.
  return static_cast<api::WebsocketService&>(s.Websocket()).Registry(kind);
}

app::model::entity::ChannelMapBase* Registry(const std::string& kind) { return Registry(TheService(), kind); }

// Revokes the token, then returns the message with which parsing it fails, or an empty string if
// it is still accepted.
std::string RevocationError(Service& s, const std::string& token) {
  s.Auth().DestroyToken(Background(), token);
  try {
    s.Auth().ParseUserID(Background(), token);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

Value ErrorFrame(const std::string& name, const std::string& message) {
  return Value{{"code", 400}, {"error", name}, {"message", message}};
}

const support::ServerInfo& OwnBroker() {
  static support::MosquittoServer broker;
  broker.Start();
  return broker.Info();
}

// Sorted, so callers can compare frames whose order of arrival may vary. Fewer than n frames make
// Frame throw.
std::vector<std::string> Frames(WsClient& c, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(c.Frame());
  return Sorted(std::move(out));
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Polls for exactly n, so a count that only passes through n between two polls can be missed. The
// count is checked at least once, even with a zero wait.
bool WaitCount(app::model::entity::ChannelMapBase& m, const std::string& project, std::size_t n,
               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (m.Count(project) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tests::ws
