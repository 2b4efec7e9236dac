// The framework's gRPC server over a real loopback connection: address and
// limits, the middleware order, the error conversion with localised
// messages, the project and rate-limit middlewares, recovery.
#include "service/app/grpc_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.stubs.h"
#include "service/errors/response_error.h"
#include "service/grpc/transport.h"
#include "service/logger/log_context.h"
#include "service/redisdb/client.h"
#include "service/web/middleware/redis_rate.h"
#include "tests/support/require.h"

namespace {

namespace app = service::app;
namespace mw = service::grpc::middleware;
using service::context::Context;
using StatusError = service::grpc::StatusError;

// Router registers its handler under the path constant of the client stub, so both ends agree on
// it, and the order test expects GetMethod to return this same string.
constexpr const char* kGet = core::UserServiceClient::kGetPath;

// The process id keeps parallel runs apart and the clock count keeps successive calls within one
// process apart. The result names the locale directory and the Redis projects, so counters left by
// another run cannot use up a test's budget.
std::string Unique(const std::string& prefix) {
  return prefix + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A locale directory with message files, removed at the end.
struct LocaleDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / Unique("grpc-locale");
  LocaleDir() {
    std::filesystem::create_directories(path);
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // server is built on the directory. The code 100030001 has a text in zh only, while 400 has
    // one in both languages.
    std::ofstream(path / "zh.yaml") << "400: 请求错误(中文)\n100030001: \"参数{{.Name}}无效\"\n";
    std::ofstream(path / "en.yaml") << "400: bad request (en)\n";
  }
  ~LocaleDir() { std::filesystem::remove_all(path); }
};

// Port 0 lets the system choose a free port, which Served reads back from the server. Limit,
// Timeout, LocaleDir and the rate limiter keep their defaults until a test sets them.
service::config::Config BaseConfig() {
  service::config::Config cfg;
  cfg.Server.GRPC.Host = "127.0.0.1";
  cfg.Server.GRPC.Port = 0;
  return cfg;
}

// A router with one handler on kGet; the test sets what it does.
class Router : public app::GrpcIRouter {
 public:
  // Must be set before the first call arrives, because calling an empty std::function throws. The
  // router has to outlive the server, so the tests declare it ahead of Served.
  std::function<api::Response(const Context&, const api::GetOrDeleteRequest&)> handler;
  void Register(app::GrpcServer& server) override {
    // The lambda captures the router and looks up handler on each call, so a test may assign it
    // after the router has been put into app::Grpc.
    server.Handle<api::GetOrDeleteRequest, api::Response>(
        kGet, [this](const Context& ctx, const api::GetOrDeleteRequest& r) { return handler(ctx, r); });
  }
};

// A started server with a client connected to it. Members are destroyed in reverse order, so the
// client goes before the server it talks to.
struct Served {
  std::unique_ptr<app::GrpcServer> server;
  std::unique_ptr<core::UserServiceClient> users;

  Served(const service::config::Config& cfg, app::Grpc& grpc, std::shared_ptr<service::redisdb::Ring> ring = nullptr) {
    server = app::InitGrpcServer(cfg, grpc, std::move(ring));
    // Has to come before Port() is read below: with a configured port of 0 the real number exists
    // only once the socket is bound.
    server->Start();
    grpc::ChannelArguments args;
    // 64 MiB each way is far above what the tests send, so a RESOURCE_EXHAUSTED status comes from
    // the server's limit and not from the client's.
    args.SetMaxSendMessageSize(64 << 20);
    args.SetMaxReceiveMessageSize(64 << 20);
    users = std::make_unique<core::UserServiceClient>(apiclient::proto::Direct(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials(), args)));
  }

  // Makes a new ClientContext per call, since gRPC does not allow one to be reused. A call that
  // ends in an error status surfaces as StatusError, whereas a handler error converted by the
  // server comes back as a normal reply with status false.
  api::Response Get(const std::string& id, const std::vector<std::pair<std::string, std::string>>& md = {}) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    api::GetOrDeleteRequest request;
    request.set_id(id);
    return users->Get(ctx, request);
  }
};

// Checks only the options computed by InitGrpcServer. Neither server is started, so port 80 and
// the IPv6 address need not be available on the machine.
TEST(GrpcServerSetUp, AddressLimitsAndTimeout) {
  EXPECT_EQ(app::GrpcAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(app::GrpcAddress("127.0.0.1", 80), "127.0.0.1:80");
  app::Grpc grpc;
  service::config::Config cfg = BaseConfig();
  auto server = app::InitGrpcServer(cfg, grpc, nullptr);
  // With Limit left alone both sizes are 100 MiB, 100 * 1048576 = 104857600.
  EXPECT_EQ(server->Options().MaxRecvMsgSize, 104857600);
  EXPECT_EQ(server->Options().MaxSendMsgSize, 104857600);
  EXPECT_EQ(server->Options().Timeout.count(), 0);
  cfg.Server.GRPC.Limit = 4;
  cfg.Server.GRPC.Timeout = 7;
  cfg.Server.GRPC.Host = "::1";
  cfg.Server.GRPC.Port = 80;
  server = app::InitGrpcServer(cfg, grpc, nullptr);
  // Limit counts in MiB and applies to both directions: 4 * 1048576 = 4194304.
  EXPECT_EQ(server->Options().MaxRecvMsgSize, 4194304);
  EXPECT_EQ(server->Options().MaxSendMsgSize, 4194304);
  EXPECT_EQ(server->Options().Timeout.count(), 7);
  EXPECT_EQ(server->Options().Address, "[::1]:80");
}

// The middleware and the handler each note what they can see in the context, and the order and
// content of the notes show where the project, method, peer and deadline become available. They
// run on the server's threads, hence the mutex around the list.
TEST(GrpcServer, ServesThroughTheChainInOrder) {
  Router router;
  std::mutex mu;
  std::vector<std::string> seen;
  app::Grpc grpc{&router, {[&](mw::Handler next) -> mw::Handler {
                   // next is captured by value because the parameter is gone by the time the
                   // returned handler runs; the mutex and the list outlive the server and are held
                   // by reference.
                   return [&, next](const Context& ctx, const mw::Message& request) {
                     {
                       std::lock_guard lock(mu);
                       // The program's middleware runs before the project is in the log fields.
                       seen.push_back("router:" + service::logger::FromProjectContext(ctx));
                     }
                     return next(ctx, request);
                   };
                 }}};
  router.handler = [&](const Context& ctx, const api::GetOrDeleteRequest& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back("handler:" + service::logger::FromProjectContext(ctx));
      seen.push_back("method:" + mw::GetMethod(ctx));
      seen.push_back("peer:" + mw::GetPeerAddr(ctx));
      seen.push_back(std::string("deadline:") + (ctx.Deadline() ? "yes" : "no"));
    }
    api::Response reply;
    reply.set_status(true);
    // The adjacent literals join into the plain characters u+0027, not an apostrophe, so the test
    // can tell whether the server rewrites them.
    reply.set_result("{\"name\":\"O" "u+0027" "Neil " + r.id() + "\"}");
    return reply;
  };
  service::config::Config cfg = BaseConfig();
  // The client sets no deadline of its own, so the deadline:yes noted by the handler comes from
  // this setting.
  cfg.Server.GRPC.Timeout = 30;
  Served s(cfg, grpc);
  api::Response reply = s.Get("u1", {{"x-request-project", "p1"}});
  EXPECT_TRUE(reply.status());
  // Without a locale directory there is no error conversion, so no replacement either.
  EXPECT_EQ(reply.result(), "{\"name\":\"Ou+0027Neil u1\"}");
  std::lock_guard lock(mu);
  // The first entry has no project although the request carried p1, because the program's
  // middleware runs outside the one that stores it; the handler, further in, sees p1.
  EXPECT_EQ(seen, (std::vector<std::string>{"router:", "handler:p1", std::string("method:") + kGet,
                                            "peer:127.0.0.1", "deadline:yes"}));
}

// With a locale directory set, an exception from the handler no longer fails the call: it arrives
// as a reply with status false, a code, a localised info text and the cause in detail. A
// successful reply is changed too, as the last check shows.
TEST(GrpcServer, HandlerErrorsBecomeLocalisedResponses) {
  LocaleDir locale;
  Router router;
  app::Grpc grpc{&router, {}};
  router.handler = [](const Context&, const api::GetOrDeleteRequest& r) -> api::Response {
    // An exception without a business code is reported as 400, with its own text as the detail.
    if (r.id() == "plain") throw std::runtime_error("boom");
    if (r.id() == "coded") {
      // The JSON data fills the placeholders of the message file: Name is id, so the zh text
      // 参数{{.Name}}无效 becomes 参数id无效. The wrapped error supplies the detail, bad id.
      throw service::errors::ResponseError(100030001, "参数错误", 400, service::errors::New("bad id"), "",
                                           nlohmann::json{{"Name", "id"}});
    }
    api::Response reply;
    reply.set_status(true);
    reply.set_result("[\"it" "u+0027" "s\"]");
    return reply;
  };
  service::config::Config cfg = BaseConfig();
  cfg.LocaleDir = locale.path.string();
  Served s(cfg, grpc);

  struct Case {
    std::string id;
    std::string lang;
    int code;
    std::string info;
    std::string detail;
  };
  const Case cases[] = {
      {"plain", "", 400, "请求错误(中文)", "boom"},
      {"plain", "en", 400, "bad request (en)", "boom"},
      {"coded", "zh", 100030001, "参数id无效", "bad id"},
      // A language without a message file: code 400 and the error's message.
      {"coded", "fr", 400, "参数错误", "bad id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.lang);
    std::vector<std::pair<std::string, std::string>> md;
    // An empty lang sends no metadata entry at all, which exercises the default language; the
    // first case shows that this is zh.
    if (!c.lang.empty()) md.emplace_back("lang", c.lang);
    api::Response reply = s.Get(c.id, md);
    EXPECT_FALSE(reply.status());
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_EQ(reply.info(), c.info);
    EXPECT_EQ(reply.detail(), c.detail);
  }
  // The u+0027 in the handler's result comes out as an apostrophe here, unlike in the chain test,
  // which sets no locale directory.
  EXPECT_EQ(s.Get("ok").result(), "[\"it's\"]");
}

TEST(GrpcServer, SizeLimitRecoveryAndUnknownPaths) {
  Router router;
  app::Grpc grpc{&router, {}};
  router.handler = [](const Context&, const api::GetOrDeleteRequest& r) -> api::Response {
    // An int is not a std::exception, so only a catch-all can stop it. The client must get
    // INTERNAL with a fixed message, and the server must go on serving.
    if (r.id() == "fault") throw 42;
    api::Response reply;
    reply.set_status(true);
    if (r.id() == "big") reply.set_result(std::string(2 << 20, 'x'));
    return reply;
  };
  service::config::Config cfg = BaseConfig();
  cfg.Server.GRPC.Limit = 1;
  Served s(cfg, grpc);
  // Turns the outcome of a call into a status code so that each case fits on one line; for the
  // fault it also checks the message.
  auto code_of = [&](const std::string& id) {
    try {
      s.Get(id);
      return grpc::StatusCode::OK;
    } catch (const StatusError& e) {
      if (id == "fault") {
        EXPECT_EQ(e.Message(), "unknown request error");
      }
      return e.Code();
    }
  };
  // The limit of 1 MiB is 1048576 bytes: an id of 1100000 is over it, while 1000000 plus the few
  // bytes of encoding stays under. The big case sends a tiny request, but its reply of 2097152
  // bytes breaks the send limit.
  EXPECT_EQ(code_of(std::string(1100000, 'a')), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(code_of(std::string(1000000, 'a')), grpc::StatusCode::OK);
  EXPECT_EQ(code_of("big"), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(code_of("fault"), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(code_of("after the fault"), grpc::StatusCode::OK);

  grpc::ClientContext ctx;
  try {
    // Router registers kGet alone, so any other method of the service has no handler.
    s.users->Query(ctx, api::QueryRequest());
    ADD_FAILURE() << "an unregistered method was served";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.Code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST(GrpcServer, RateLimitSharesTheHttpKey) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  service::redisdb::Redis redis_config;
  redis_config.Addrs = {redis.host + ":" + std::to_string(redis.port)};
  std::shared_ptr<service::redisdb::Ring> ring = service::redisdb::NewRing(true, 0, redis_config);
  Router router;
  app::Grpc grpc{&router, {}};
  router.handler = [](const Context&, const api::GetOrDeleteRequest&) {
    api::Response reply;
    reply.set_status(true);
    return reply;
  };
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Count = 2;
  Served s(cfg, grpc, ring);
  // A project of its own gives this run a fresh counter, so exactly two calls fit the budget.
  const std::string project = Unique("grpc-rate");
  // Connect first on another project, so the three calls below follow each
  // other closely.
  const std::string warm_up = Unique("grpc-rate-warm-up");
  s.Get("w", {{"x-request-project", warm_up}});
  EXPECT_TRUE(s.Get("a", {{"x-request-project", project}}).status());
  EXPECT_TRUE(s.Get("b", {{"x-request-project", project}}).status());
  try {
    s.Get("c", {{"x-request-project", project}});
    ADD_FAILURE() << "the third call of the second was let through";
  } catch (const StatusError& e) {
    // No locale directory is set, so the refusal is not converted and reaches the client as an
    // error status.
    EXPECT_EQ(e.Message(), "请求过于频繁");
  }
  const auto& bg = service::context::Background();
  EXPECT_EQ(ring->Do(bg, {"EXISTS", "rate:" + project + ":rate"}).integer, 1);
  // The Redis server is shared with other tests, so both counters are removed rather than left
  // behind.
  ring->Do(bg, {"DEL", "rate:" + project + ":rate", "rate:" + warm_up + ":rate"});
}

// Drives the middlewares directly with hand-made contexts, without a network server. A skip
// predicate that returns true must bypass a middleware altogether, both its counting and its
// demand for metadata.
TEST(GrpcMiddleware, SkippedCallsAreNotCountedAndMissingMetadataFails) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  service::redisdb::Redis redis_config;
  redis_config.Addrs = {redis.host + ":" + std::to_string(redis.port)};
  auto limiter = std::make_shared<service::web::middleware::RedisLimiter>(
      std::shared_ptr<service::redisdb::Ring>(service::redisdb::NewRing(true, 0, redis_config)));
  service::config::RateLimiter settings;
  settings.Enable = true;
  settings.Count = 1;
  std::atomic<bool> skip = true;
  std::atomic<int> served = 0;
  mw::Handler handler = mw::Chain(
      {mw::RateLimiterMiddleware(settings, limiter, {[&](const Context&) { return skip.load(); }})},
      [&](const Context&, const mw::Message&) {
        ++served;
        return mw::Reply(std::make_unique<api::Response>());
      });
  service::grpc::ServerTransport transport;
  const std::string project = Unique("grpc-skip");
  transport.Header.emplace("x-request-project", project);
  const Context ctx = service::grpc::NewServerContext(service::context::Background(), transport);
  const api::EmptyRequest request;
  // The budget is one, so if skipped calls were counted the second of these would already throw.
  for (int i = 0; i < 3; ++i) handler(ctx, request);
  skip = false;
  handler(ctx, request);  // the first counted call is within the budget
  EXPECT_THROW(handler(ctx, request), std::runtime_error);
  // Three skipped calls and one counted call reached the handler; the refused one did not.
  EXPECT_EQ(served.load(), 4);

  // Outside a served call there is no metadata.
  for (const mw::Middleware& m : {mw::ProjectMiddleware(), mw::RateLimiterMiddleware(settings, limiter)}) {
    mw::Handler h = m([](const Context&, const mw::Message&) { return mw::Reply(std::make_unique<api::Response>()); });
    try {
      h(service::context::Background(), request);
      ADD_FAILURE() << "no error without metadata";
    } catch (const service::errors::ResponseError& e) {
      EXPECT_EQ(e.Message, "无法获取元数据");
    }
  }
  // The same context that made the project middleware throw above passes here, because the
  // predicate is asked before the metadata is needed.
  mw::Handler skipped = mw::ProjectMiddleware({[](const Context&) { return true; }})(
      [](const Context&, const mw::Message&) { return mw::Reply(std::make_unique<api::Response>()); });
  EXPECT_NO_THROW(skipped(service::context::Background(), request));
}

// The scheme is dropped from each form of gRPC peer string. IP peers also lose the port, and IPv6
// its brackets, so ipv6:[::1]:5000 gives ::1.
TEST(GrpcMiddleware, PeerAddresses) {
  struct Case {
    std::string peer;
    std::string want;
  };
  const Case cases[] = {{"ipv4:127.0.0.1:5000", "127.0.0.1"},
                        {"ipv6:[::1]:5000", "::1"},
                        {"unix:/run/s.sock", "/run/s.sock"}};
  for (const Case& c : cases) {
    service::grpc::ServerTransport transport;
    transport.Peer = c.peer;
    EXPECT_EQ(mw::GetPeerAddr(service::grpc::NewServerContext(service::context::Background(), transport)), c.want);
  }
  // A context that carries no transport yields empty strings instead of an error, so these two can
  // be called outside a served call.
  EXPECT_EQ(mw::GetPeerAddr(service::context::Background()), "");
  EXPECT_EQ(mw::GetMethod(service::context::Background()), "");
}

}  // namespace
