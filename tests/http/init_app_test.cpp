// The server set-up against a real etcd: the service is registered once its
// server answers and deregistered by the clean-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "service/app/init_app.h"
#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/json/value.h"
#include "service/web/ginx/ginx.h"
#include "tests/http/client.h"
#include "tests/support/require.h"

namespace {

namespace app = service::app;
using service::json::Value;

class PingRouter : public app::IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  void Register(app::Engine& e) override {
    e.GET("/core/ping", [](app::RequestContext& c) { c.Data(200, "text/plain", "pong"); });
  }
};

TEST(InitApp, RegistersTheServerAndTheCleanUpDeregistersOnce) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  service::etcd::Config etcd_config;
  etcd_config.Endpoints = {"http://" + etcd.Address()};
  etcd_config.DialTimeout = 5;
  auto client = service::etcd::New(etcd_config);

  service::config::Config cfg;
  cfg.ServerName = "http-init-test-" + std::to_string(getpid());
  cfg.RunMode = "release";
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.Metadata = {{"zone", "a"}};
  cfg.Etcd = etcd_config;
  PingRouter router;
  const app::Http http{&router, {}};
  const std::string prefix = "/microservices/" + cfg.ServerName + "/";
  const auto& ctx = service::context::Background();

  app::CleanFunc clean = app::InitApp(*client, &http, nullptr, cfg);
  const auto kvs = client->GetPrefix(ctx, prefix).Kvs;
  ASSERT_EQ(kvs.size(), 1u);
  const Value record = Value::parse(kvs[0].Value);
  const std::string id = record["id"];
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
  const int port = std::stoi(m[1]);
  EXPECT_EQ(tests::http::Request(port, "GET", "/core/ping").body, "pong");

  clean();
  EXPECT_TRUE(client->GetPrefix(ctx, prefix).Kvs.empty());
  clean();  // a second stop does nothing
}

TEST(InitApp, AnEmptyServerNameBuildsNothing) {
  struct NoClient : service::etcd::Client {};
  NoClient client;
  PingRouter router;
  const app::Http http{&router, {}};
  service::config::Config cfg;
  try {
    app::InitApp(client, &http, nullptr, cfg);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "服务名为空");
  }
}

TEST(InitAppDeathTest, AnAddressInUseEndsTheProcessWithStatus2) {
  VESPRIN_REQUIRE_SERVER(etcd, tests::support::Etcd);
  service::config::Config cfg;
  cfg.ServerName = "http-init-bind-test";
  cfg.RunMode = "release";
  cfg.Server.HTTP.Host = "127.0.0.1";
  cfg.Server.HTTP.Port = etcd.port;  // taken by etcd
  PingRouter router;
  const app::Http http{&router, {}};
  EXPECT_EXIT(
      {
        service::etcd::Config etcd_config;
        etcd_config.Endpoints = {"http://" + etcd.Address()};
        auto client = service::etcd::New(etcd_config);
        app::InitApp(*client, &http, nullptr, cfg);
      },
      testing::ExitedWithCode(2), "启动server服务失败: listen tcp 127.0.0.1:");
}

}  // namespace
