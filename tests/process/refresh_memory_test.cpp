// Repro (temporary): RSS of the binary over a failing refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "service/context/context.h"
#include "service/gormdb/gormdb.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using service::context::Background;
namespace gormdb = service::gormdb;

double ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

TEST(RefreshMemory, Repro) {
  VESPRIN_REQUIRE_SERVER(postgres, tests::support::Postgres);
  tests::support::MosquittoServer broker_server;
  broker_server.Start();
  const std::string name = "refresh-mem-" + std::to_string(getpid());
  tests::support::ServiceProcessOptions o;
  o.ServerName = name;
  o.Mosquitto = &broker_server.Info();
  o.LogLevel = EnvInt("REPRO_LOG", 4);
  if (const char* patch = std::getenv("REPRO_PATCH")) o.ConfigPatch = patch;
  tests::support::ServiceProcess service(o);
  service.Start();
  const std::string p = gormdb_test::Unique("refmem");
  const auto db = gormdb::NewDB(gormdb_test::Section(tests::support::Postgres()));
  if (EnvInt("REPRO_SCHEMA", 1)) db->DB().Exec(Background(), "CREATE SCHEMA \"" + p + "\"");
  service::mq::Config mc;
  mc.MQType = "MQTT";
  mc.MQTT.Host = broker_server.Info().host;
  mc.MQTT.Port = broker_server.Info().port;
  mc.MQTT.ClientIdPrefix = name + "-pub";
  auto broker = service::mq::NewMQ(mc);
  const int n = EnvInt("REPRO_N", 59000);
  const int secs = EnvInt("REPRO_SECS", 30);
  const auto start = std::chrono::steady_clock::now();
  std::cout << "before: " << ResidentMiB(service.Pid()) << " MiB\n";
  for (int i = 0; i < n; ++i) {
    const std::string rec = "r" + std::to_string(i);
    broker->Publish(Background(), {"tabledata", p, "ghost", rec},
                    R"({"tableId":"ghost","id":")" + rec + R"(","connectTime":1700000000000,"timeoutTime":60})");
    const auto due = start + std::chrono::microseconds(static_cast<long long>(1e6 * secs * (i + 1) / n));
    std::this_thread::sleep_until(due);
  }
  std::cout << "published at " << ResidentMiB(service.Pid()) << " MiB\n";
  const int minutes = EnvInt("REPRO_MIN", 5);
  for (int s = 1; s <= minutes * 6; ++s) {
    std::this_thread::sleep_for(10s);
    const std::string log = service.Log();
    std::size_t fails = 0;
    for (std::size_t at = log.find("更新通信时间到记录失败"); at != std::string::npos; at = log.find("更新通信时间到记录失败", at + 1)) ++fails;
    std::cout << "+" << s * 10 << " s: " << ResidentMiB(service.Pid()) << " MiB, failure lines " << fails << std::endl;
  }
  std::cout << service.LogTail(20);
  service.Stop();
  db->DropDB(p);
}

}  // namespace
