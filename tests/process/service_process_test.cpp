// The test helper that runs the service binary: ready means registered and
// serving, a stop gives the exit code and leaves the registry, and a start
// that fails says why with the end of the service's log.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/etcd/config.h"
#include "tests/support/net.h"
#include "tests/support/require.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::ServiceProcess;
using tests::support::ServiceProcessOptions;

// The servers the service needs; skips or fails the test without one.
#define REQUIRE_SERVICE_SERVERS()                                                                   \
  for (auto accessor : {&tests::support::Redis, &tests::support::Mosquitto, &tests::support::Etcd, \
                        &tests::support::Postgres}) {                                               \
    const auto found = tests::support::Lookup(accessor);                                            \
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);                                  \
  }

std::string Unique(const std::string& base) { return base + "-" + std::to_string(getpid()); }

std::size_t Registered(const tests::support::ServerInfo& etcd, const std::string& name) {
  service::etcd::Config config;
  config.Endpoints = {"http://" + etcd.Address()};
  config.DialTimeout = 5;
  auto client = service::etcd::New(config);
  return client->GetPrefix(service::context::Background(), "/microservices/" + name + "/").Kvs.size();
}

TEST(ServiceProcessTest, ReadyMeansRegisteredAndServingAndStopLeavesTheRegistry) {
  REQUIRE_SERVICE_SERVERS();
  const auto& etcd = tests::support::Etcd();
  ServiceProcessOptions o;
  o.ServerName = Unique("svc-process");
  o.ConfigPatch = R"({"App":{"Server":{"HTTP":{"Prot":1}}}})";  // misspelt: named, and the start goes on
  ServiceProcess service(o);
  service.Start();
  EXPECT_TRUE(service.Running());
  EXPECT_NE(service.Log().find("warning: unknown configuration key App.Server.HTTP.Prot in "), std::string::npos)
      << service.LogTail();
  EXPECT_NE(service.Log().find("listening on HTTP 127.0.0.1:" + std::to_string(service.HttpPort()) + "\""),
            std::string::npos)
      << service.LogTail();
  EXPECT_FALSE(service.InstanceID().empty());
  EXPECT_EQ(Registered(etcd, o.ServerName), 1u);

  // The HTTP port answers at once: an unknown route gets the no-route reply.
  const std::string reply = tests::support::Exchange(
      "127.0.0.1", service.HttpPort(), "GET /core/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
      [](std::string_view) { return false; }, 10s);
  EXPECT_NE(reply.find("100030003"), std::string::npos) << reply;
  // One broker group for the processes of a name.
  EXPECT_NE(service.ConfigText().find("\"EnableSubShare\": true"), std::string::npos) << service.ConfigText();

  EXPECT_EQ(service.Stop(), 0) << service.LogTail();
  EXPECT_FALSE(service.Running());
  EXPECT_EQ(service.Stop(), 0) << "a second stop gives the first one's code";
  EXPECT_EQ(Registered(etcd, o.ServerName), 0u) << "the record outlived the service";
  EXPECT_NE(service.Log().find("服务退出"), std::string::npos) << service.LogTail();
}

TEST(ServiceProcessTest, AFailedStartSaysWhyWithTheEndOfTheLog) {
  REQUIRE_SERVICE_SERVERS();
  ServiceProcessOptions o;
  o.ServerName = Unique("svc-process-bad");
  o.ConfigPatch = R"({"App":{"Gorm":{"DBType":"no-such-database"}}})";
  ServiceProcess service(o);
  try {
    service.Start();
    FAIL() << "started with an unknown database type:\n" << service.LogTail();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("ended before it was ready, exit code 1"), std::string::npos) << what;
    EXPECT_NE(what.find("未知数据库类型"), std::string::npos) << "no log tail in: " << what;
  }
  EXPECT_FALSE(service.Running());
  EXPECT_EQ(service.Stop(), 1);

  // Serving elsewhere than the helper expects: never ready, the wait is
  // bounded and the process is still there to be stopped.
  ServiceProcessOptions elsewhere;
  elsewhere.ServerName = Unique("svc-process-elsewhere");
  elsewhere.ReadyTimeout = 2s;
  elsewhere.ConfigPatch =
      R"({"App":{"Server":{"HTTP":{"Port":)" + std::to_string(tests::support::FreePort()) + "}}}}";
  ServiceProcess astray(elsewhere);
  try {
    astray.Start();
    FAIL() << "ready on a port it does not serve:\n" << astray.LogTail();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("not registered under /microservices/" + elsewhere.ServerName + "/ with port " +
                        std::to_string(astray.HttpPort()) + " within 2000 ms"),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("the end of " + astray.LogPath().string()), std::string::npos) << what;
  }
  EXPECT_TRUE(astray.Running());
  EXPECT_EQ(astray.Stop(), 0) << astray.LogTail();

  // A broker that is not there: the failure names it and where it was looked for.
  ServiceProcessOptions no_broker;
  no_broker.ServerName = Unique("svc-process-no-broker");
  const int closed = tests::support::FreePort();
  no_broker.ConfigPatch = R"({"App":{"MQ":{"MQTT":{"Port":)" + std::to_string(closed) + "}}}}";
  ServiceProcess unreached(no_broker);
  try {
    unreached.Start();
    FAIL() << "started without its broker:\n" << unreached.LogTail();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(MQTT broker tcp://127.0.0.1:" + std::to_string(closed) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(unreached.Stop(), 1);

  ServiceProcessOptions bad;
  bad.ServerName = o.ServerName;
  bad.ConfigPatch = "{not json";
  EXPECT_THROW(ServiceProcess{bad}, std::invalid_argument);
  bad = {};
  EXPECT_THROW(ServiceProcess{bad}, std::invalid_argument) << "a service needs its name";
}

}  // namespace
