// The server set-up against a real etcd: the service is registered once its
// server answers and deregistered by the clean-up.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>

#include "core/core.stubs.h"
#include "service/app/grpc_server.h"
#include "service/app/init_app.h"
#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/json/value.h"
#include "service/logger/log_context.h"
#include "service/web/ginx/ginx.h"
#include "tests/http/client.h"
#include "tests/support/frozen.h"
#include "tests/support/log_lines.h"
#include "tests/support/require.h"

namespace {

namespace app = service::app;
using service::json::Value;

// The test server's etcd section.
service::etcd::Config EtcdSection(const tests::support::ServerInfo& etcd) {
  service::etcd::Config c;
  c.Endpoints = {"http://" + etcd.Address()};
  c.DialTimeout = 5;
  return c;
}

// A release-mode configuration over the test server's etcd, its server name
// of the test's kind and process.
service::config::Config AppConfig(const std::string& kind, const service::etcd::Config& etcd) {
  service::config::Config cfg;
  // The process id keeps runs that share an etcd apart. The tests look up records under this name
  // and expect to find exactly one.
  cfg.ServerName = kind + "-init-test-" + std::to_string(getpid());
  cfg.RunMode = "release";
  cfg.Etcd = etcd;
  return cfg;
}

class PingRouter : public app::IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  void Register(app::Engine& e) override {
    // Registered on the engine with its full path, not through a group, so the prefix is written
    // out here.
    e.GET("/core/ping", [](app::RequestContext& c) { c.Data(200, "text/plain", "pong"); });
  }
};

TEST(InitApp, RegistersTheServerAndTheCleanUpDeregistersOnce) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  const service::etcd::Config etcd_config = EtcdSection(etcd);
  // The same client registers the service and reads the records back. The clean-up uses etcd as
  // well, so the client has to live until after clean().
  auto client = service::etcd::New(etcd_config);

  service::config::Config cfg = AppConfig("http", etcd_config);
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.Metadata = {{"zone", "a"}};
  PingRouter router;
  const app::Http http{&router, {}};
  const std::string prefix = "/microservices/" + cfg.ServerName + "/";
  const auto& ctx = service::context::Background();

  // The record is looked up right after this returns, without waiting: registration is part of
  // InitApp, not something that follows in the background.
  app::CleanFunc clean = app::InitApp(*client, &http, nullptr, cfg);
  const auto kvs = client->GetPrefix(ctx, prefix).Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value record = Value::parse(kvs[0].Value);
  const std::string id = record["id"];
  // The pattern asks for a version 1 UUID: the third group starts with 1 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(kvs[0].Key, prefix + id);
  EXPECT_EQ(record["name"], cfg.ServerName);
  EXPECT_EQ(record["version"], "");
  EXPECT_EQ(record["metadata"], Value({{"zone", "a"}}));
  ASSERT_EQ(record["endpoints"].size(), 1u);
  const std::string endpoint = record["endpoints"][0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(endpoint, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << endpoint;
  // The port is not configured in this test, so it is learned from the record. The ping then shows
  // that the registered address is the one being served.
  const int port = std::stoi(m[1]);
  EXPECT_EQ(tests::http::Request(port, "GET", "/core/ping").body, "pong");

  clean();
  EXPECT_TRUE(client->GetPrefix(ctx, prefix).Kvs.empty());
  clean();  // a second stop does nothing
}

// A stop while etcd does not answer: the wait is said as it begins, with the
// etcd it waits on, and the failure at its end names that etcd too.
TEST(InitApp, AStopOnAFrozenEtcdSaysWhatItWaitsFor) {
  VESPRIN_OWN_SERVER(etcd, "etcd");
  const service::etcd::Config etcd_config = EtcdSection(etcd->Info());
  auto client = service::etcd::New(etcd_config);
  service::config::Config cfg = AppConfig("frozen-etcd", etcd_config);
  cfg.Server.HTTP.Host = "127.0.0.1";
  PingRouter router;
  const app::Http http{&router, {}};
  // Has to finish before the freeze, since the registration needs an etcd that answers.
  app::CleanFunc clean = app::InitApp(*client, &http, nullptr, cfg);
  std::vector<nlohmann::json> lines;
  {
    tests::support::Frozen frozen(etcd->Pid());
    // Only the clean-up runs under the freeze. The lines go to a variable outside the block, so
    // they are examined after etcd has been let go again.
    lines = tests::support::LogLinesOf([&] { clean(); });
  }
  const std::string address = etcd->Info().Address();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line["msg"] == "停止server服务失败";
  });
  ASSERT_NE(failed, lines.end()) << "the failed deregistration was not logged";
  EXPECT_NE(failed->value("detail", "").find(address), std::string::npos) << "the failure does not name etcd";
  // The search ends at the failure line, so a mention of the address there or later does not
  // count: the wait must have been logged earlier.
  EXPECT_TRUE(std::any_of(lines.begin(), failed, [&](const auto& line) {
    return line["msg"].template get<std::string>().find(address) != std::string::npos;
  })) << "the wait was not said before it ended";
}

// The test's own gRPC router: one method, answered with the project that the
// framework's project middleware put into the context; its own middleware
// counts the calls it sees.
class EchoGrpcRouter : public app::GrpcIRouter {
 public:
  // Atomic because the middleware counts on the gRPC server's threads while the test reads from
  // its own.
  std::atomic<int> seen{0};
  app::Grpc Record() {
    app::Grpc grpc;
    // The record points back to this object, and the middleware captures it too, so the router
    // must outlive each server built from the record.
    grpc.Router = this;
    grpc.Middlewares.push_back([this](service::grpc::middleware::Handler next) -> service::grpc::middleware::Handler {
      // next is captured by value: the outer function has returned by the time a call arrives, and
      // a reference to its parameter would dangle.
      return [this, next](const service::context::Context& ctx, const google::protobuf::Message& request) {
        ++seen;
        return next(ctx, request);
      };
    });
    return grpc;
  }
  void Register(app::GrpcServer& server) override {
    server.Handle<api::GetOrDeleteRequest, api::Response>(
        core::UserServiceClient::kGetPath, [](const service::context::Context& ctx, const api::GetOrDeleteRequest& r) {
          api::Response reply;
          reply.set_status(true);
          // A missing project gives a null pointer. Id "u1" with project "p7" is answered "u1@p7";
          // without a project it would be "u1@none".
          const std::string* project = ctx.Get<std::string>(service::logger::projectKey);
          reply.set_result(r.id() + "@" + (project ? *project : std::string("none")));
          return reply;
        });
  }
};

// One Get on the gRPC endpoint "grpc://host:port": the reply's result, or
// the failure's code.
std::string CallGrpc(const std::string& endpoint) {
  auto channel = grpc::CreateChannel(endpoint.substr(7), grpc::InsecureChannelCredentials());
  core::UserServiceClient users(apiclient::proto::Direct(channel));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-project", "p7");
  // Bounds the call, so that asking a server that has been stopped fails instead of hanging the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  api::GetOrDeleteRequest request;
  request.set_id("u1");
  try {
    return users.Get(ctx, request).result();
  } catch (const service::grpc::StatusError& e) {
    // The failure becomes text, so one comparison serves both outcomes. UNAVAILABLE, the status
    // when no server can be reached, reads "code 14".
    return "code " + std::to_string(static_cast<int>(e.Status().error_code()));
  }
}

TEST(InitApp, AGrpcRouterGetsAServerBuiltStartedRegisteredAndStoppedWithTheOthers) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  const service::etcd::Config etcd_config = EtcdSection(etcd);
  auto client = service::etcd::New(etcd_config);
  const auto& ctx = service::context::Background();

  service::config::Config cfg = AppConfig("grpc", etcd_config);
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.GRPC.Host = "127.0.0.1";
  PingRouter router;
  const app::Http http{&router, {}};
  EchoGrpcRouter grpc_router;
  const app::Grpc grpc = grpc_router.Record();
  const std::string prefix = "/microservices/" + cfg.ServerName + "/";

  app::CleanFunc clean = app::InitApp(*client, &http, &grpc, cfg);
  auto kvs = client->GetPrefix(ctx, prefix).Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value record = Value::parse(kvs[0].Value);
  // Both servers share one record, the HTTP endpoint first and the gRPC one second. The indexes
  // below depend on that order.
  ASSERT_EQ(record["endpoints"].size(), 2u) << record.dump();
  const std::string http_endpoint = record["endpoints"][0];
  const std::string grpc_endpoint = record["endpoints"][1];
  EXPECT_TRUE(std::regex_match(http_endpoint, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << http_endpoint;
  ASSERT_TRUE(std::regex_match(grpc_endpoint, std::regex(R"(grpc://127\.0\.0\.1:\d+)"))) << grpc_endpoint;
  EXPECT_EQ(tests::http::Request(std::stoi(http_endpoint.substr(http_endpoint.rfind(':') + 1)), "GET", "/core/ping").body,
            "pong");
  EXPECT_EQ(CallGrpc(grpc_endpoint), "u1@p7") << "the router's method behind the framework's project middleware";
  // Exactly one: the middleware has seen the single call made so far, once.
  EXPECT_EQ(grpc_router.seen.load(), 1) << "the router's own middleware";

  clean();
  EXPECT_TRUE(client->GetPrefix(ctx, prefix).Kvs.empty());
  EXPECT_EQ(CallGrpc(grpc_endpoint), "code 14") << "the gRPC server still answers";
  clean();

  // A gRPC router alone: its server is the only one.
  cfg.ServerName += "-only";
  const std::string only = "/microservices/" + cfg.ServerName + "/";
  clean = app::InitApp(*client, nullptr, &grpc, cfg);
  kvs = client->GetPrefix(ctx, only).Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value alone = Value::parse(kvs[0].Value);
  ASSERT_EQ(alone["endpoints"].size(), 1u) << alone.dump();
  EXPECT_EQ(CallGrpc(alone["endpoints"][0]), "u1@p7");
  clean();
  EXPECT_TRUE(client->GetPrefix(ctx, only).Kvs.empty());
}

TEST(InitApp, SaysInOneLineWhereItListensOnceItServes) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  const service::etcd::Config etcd_config = EtcdSection(etcd);
  auto client = service::etcd::New(etcd_config);
  service::config::Config cfg = AppConfig("listen", etcd_config);
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.GRPC.Host = "127.0.0.1";
  cfg.Pprof.Enable = true;
  PingRouter router;
  const app::Http http{&router, {}};
  EchoGrpcRouter grpc_router;
  const app::Grpc grpc = grpc_router.Record();

  // Declared outside the lambda so that the clean-up function outlives the log capture and can be
  // called at the end.
  app::CleanFunc clean;
  const auto lines = tests::support::LogLinesOf([&] { clean = app::InitApp(*client, &http, &grpc, cfg); });
  const auto kvs = client->GetPrefix(service::context::Background(), "/microservices/" + cfg.ServerName + "/").Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value endpoints = Value::parse(kvs[0].Value)["endpoints"];
  ASSERT_EQ(endpoints.size(), 2u);
  const std::string http_address = endpoints[0].get<std::string>().substr(7);  // after "http://"
  const std::string grpc_address = endpoints[1].get<std::string>().substr(7);  // after "grpc://"
  std::vector<std::string> said;
  for (const auto& line : lines) {
    const std::string msg = line.value("msg", "");
    if (msg.starts_with("listening on")) said.push_back(msg);
  }
  // Counted before the text is compared: a separate line for each server would fail here.
  ASSERT_EQ(said.size(), 1u) << "one line";
  // The expected addresses come from the etcd record, so the log and the registration must agree
  // on the ports that were chosen.
  EXPECT_EQ(said[0], "listening on HTTP " + http_address + " (profiling under /core/pprof/), gRPC " + grpc_address);
  EXPECT_EQ(tests::http::Request(std::stoi(http_address.substr(http_address.rfind(':') + 1)), "GET", "/core/ping").body,
            "pong");
  clean();
}

TEST(InitApp, AnEmptyServerNameBuildsNothing) {
  // Adds nothing to the base client, so there is no etcd behind it. The empty name has to be found
  // before InitApp needs one.
  struct NoClient : service::etcd::Client {};
  NoClient client;
  PingRouter router;
  const app::Http http{&router, {}};
  service::config::Config cfg;
  try {
    app::InitApp(client, &http, nullptr, cfg);
    // Reached when InitApp returns normally; without it a missing exception would let the test
    // pass.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "服务名为空");
  }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before those have
// started threads, which do not mix well with forking.
TEST(InitAppDeathTest, AnAddressInUseEndsTheProcessWithStatus2) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  service::config::Config cfg;
  cfg.ServerName = "http-init-bind-test";
  cfg.RunMode = "release";
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.HTTP.Port = etcd.port;  // taken by etcd
  PingRouter router;
  const app::Http http{&router, {}};
  // The statement runs in a child process, so the client is built inside it: threads started in
  // the parent would not exist in a forked child. The text is a pattern looked for in the child's
  // stderr.
  EXPECT_EXIT(
      {
        service::etcd::Config etcd_config;
        etcd_config.Endpoints = {"http://" + etcd.Address()};
        auto client = service::etcd::New(etcd_config);
        app::InitApp(*client, &http, nullptr, cfg);
      },
      testing::ExitedWithCode(2), "启动server服务失败: listen tcp 127.0.0.1:");
}

// Without an HTTP router, profiling is served beside the gRPC server: on a
// server of its own with a one-second request deadline, registered with it
// and stopped with it.
TEST(InitApp, ProfilingBesideAGrpcRouterAloneIsRegisteredWithIt) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  const service::etcd::Config etcd_config = EtcdSection(etcd);
  auto client = service::etcd::New(etcd_config);
  const auto& ctx = service::context::Background();

  service::config::Config cfg = AppConfig("pprof", etcd_config);
  cfg.Server.GRPC.Host = "127.0.0.1";
  cfg.Pprof.Enable = true;
  cfg.Pprof.Prefix = "/debug";
  cfg.Pprof.Host = "127.0.0.9";
  cfg.Pprof.Port = 6060;
  EchoGrpcRouter grpc_router;
  const app::Grpc grpc = grpc_router.Record();
  const std::string prefix = "/microservices/" + cfg.ServerName + "/";

  const auto beside = app::PprofServerOptions(cfg, true);
  EXPECT_EQ(beside.Timeout, std::chrono::seconds(1));
  EXPECT_EQ(beside.Host, "");
  EXPECT_EQ(beside.Port, 0);
  const auto alone = app::PprofServerOptions(cfg, false);
  EXPECT_EQ(alone.Timeout, std::chrono::seconds(0));
  EXPECT_EQ(alone.Host, "127.0.0.9");
  EXPECT_EQ(alone.Port, 6060);

  app::CleanFunc clean = app::InitApp(*client, nullptr, &grpc, cfg);
  const auto kvs = client->GetPrefix(ctx, prefix).Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value record = Value::parse(kvs[0].Value);
  ASSERT_EQ(record["endpoints"].size(), 2u) << record.dump();
  const std::string grpc_endpoint = record["endpoints"][0];
  const std::string pprof_endpoint = record["endpoints"][1];
  EXPECT_EQ(CallGrpc(grpc_endpoint), "u1@p7");
  std::smatch m;
  // Any host is accepted because the server was given none, so what gets registered depends on the
  // machine. Only the port is taken from the match.
  ASSERT_TRUE(std::regex_match(pprof_endpoint, m, std::regex(R"(http://[^:]+:(\d+))"))) << pprof_endpoint;
  const int port = std::stoi(m[1]);
  // The path is the configured prefix "/debug" followed by "/pprof/".
  const auto index = tests::http::Request(port, "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body.rfind("profiles:\n", 0), 0u) << index.body;

  clean();
  // Both endpoints stand in one record, so one removal takes the gRPC and the profiling server out
  // of etcd together.
  EXPECT_TRUE(client->GetPrefix(ctx, prefix).Kvs.empty());
}

}  // namespace
