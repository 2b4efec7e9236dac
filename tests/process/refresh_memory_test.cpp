// The binary's memory while its record refresh keeps failing: a burst of
// communication times of new records (a value each that waits for SQL), for
// a table SQL does not have and with the database down, then nothing. The
// resident memory (/proc/<pid>/status) levels off within the refresh's
// budget (64 MiB) over what the process took before the burst, whatever
// failed runs do meanwhile; past the budget values are dropped, warned
// about at most once a second, and counted "not written" at the stop.
//
// VESPRIN_REFRESH_OBSERVE_SECONDS (default 60) is how long the memory is
// watched after the burst; bench/README.md gives the figures over minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/gormdb/gormdb.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::context::Background;
using tests::support::ResidentMiB;
namespace gormdb = service::gormdb;

constexpr double kBudgetMiB = 64;
// Beyond the values: what reading, decoding and handing on a burst of
// small messages leaves in the allocator's heaps of the handler threads.
constexpr double kBurstMiB = 24;

int ObserveSeconds() {
  const char* v = std::getenv("VESPRIN_REFRESH_OBSERVE_SECONDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 60;
}

// Seconds into the day of a text log line's "time=...T09:02:03.045..." mark.
double LineSeconds(const std::string& line) {
  const std::size_t t = line.find("T");
  return std::stod(line.substr(t + 1, 2)) * 3600 + std::stod(line.substr(t + 4, 2)) * 60 +
         std::stod(line.substr(t + 7, 6));
}

struct FailingCase {
  const char* name;
  bool database_down;  // else the table is missing
  int changes;
};

class FailingRefresh : public ::testing::TestWithParam<FailingCase> {};

TEST_P(FailingRefresh, MemoryLevelsOffWithinTheBudget) {
  const FailingCase& c = GetParam();
  VESPRIN_REQUIRE_SERVER(postgres, tests::support::Postgres);
  tests::support::MosquittoServer broker_server;
  std::unique_ptr<tests::support::Server> own_pg;
  try {
    broker_server.Start();
    if (c.database_down) {
      own_pg = tests::support::MakeServer("postgres");
      own_pg->Start();
    }
  } catch (const tests::support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const tests::support::ServerInfo& pg = own_pg ? own_pg->Info() : postgres;
  const std::string name = std::string("refresh-memory-") + c.name + "-" + std::to_string(getpid());
  tests::support::ServiceProcessOptions o;
  o.ServerName = name;
  o.Mosquitto = &broker_server.Info();
  o.Postgres = &pg;
  tests::support::ServiceProcess service(o);
  service.Start();
  const std::string p = gormdb_test::Unique("refresh_memory");
  const auto db = gormdb::NewDB(gormdb_test::Section(pg));
  db->DB().Exec(Background(), "CREATE SCHEMA \"" + p + "\"");  // without the table "ghost"
  if (c.database_down) {
    ASSERT_TRUE(own_pg->Halt());
  }

  service::mq::Config mc;
  mc.MQType = "MQTT";
  mc.MQTT.Host = broker_server.Info().host;
  mc.MQTT.Port = broker_server.Info().port;
  mc.MQTT.ClientIdPrefix = name + "-publisher";
  auto broker = service::mq::NewMQ(mc);

  const double before = ResidentMiB(service.Pid());
  double highest_in_burst = before;
  const auto burst = 30s;
  const auto start = Clock::now();
  for (int i = 0; i < c.changes; ++i) {
    const std::string record = "n" + std::to_string(i);
    broker->Publish(Background(), {"tabledata", p, "ghost", record},
                    R"({"tableId":"ghost","id":")" + record + R"(","connectTime":1700000000000,"timeoutTime":60})");
    if (i % 1000 == 999) {
      highest_in_burst = std::max(highest_in_burst, ResidentMiB(service.Pid()));
      std::this_thread::sleep_until(start + burst * (i + 1) / c.changes);
    }
  }
  const double burst_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Once a second; the first seconds after the burst let the last
  // messages in and the first runs take them.
  const int observe = ObserveSeconds();
  std::vector<double> rss;
  for (int s = 0; s < observe; ++s) {
    std::this_thread::sleep_for(1s);
    rss.push_back(ResidentMiB(service.Pid()));
    ASSERT_GT(rss.back(), 0) << "the service ended\n" << service.LogTail();
  }
  const auto highest = [&](std::size_t from, std::size_t to) {
    return *std::max_element(rss.begin() + static_cast<std::ptrdiff_t>(from), rss.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const std::size_t third = rss.size() / 3;
  std::cout << c.name << ": " << c.changes << " changes in " << burst_seconds << " s; RSS before " << before
            << " MiB, in the burst at most " << highest_in_burst << ", then at most " << highest(0, rss.size())
            << "; by thirds of " << observe << " s: " << highest(0, third) << ", " << highest(third, 2 * third) << ", "
            << highest(2 * third, rss.size()) << "; last " << rss.back() << " MiB\n";
  const double limit = before + kBudgetMiB + kBurstMiB;
  EXPECT_LE(highest(0, rss.size()), limit) << "RSS over the budget after the burst\n" << service.LogTail(20);
  EXPECT_LE(highest(2 * third, rss.size()), highest(0, third) + 8) << "RSS still grows";

  const std::string log = service.Log();
  // The drops: each line at least a second after the one before.
  const std::regex drop(R"(记录刷新的待写入值已满,已丢弃 (\d+) 条\(共 (\d+) 条\))");
  std::vector<double> at;
  long dropped = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, drop)) continue;
    at.push_back(LineSeconds(line));
    dropped = std::stol(m[2]);
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 0.95) << "two drop warnings " << at[i] - at[i - 1] << " s apart";
  }
  std::cout << c.name << ": " << at.size() << " drop warnings, " << dropped << " values dropped\n";

  ::kill(service.Pid(), SIGTERM);
  const auto code = service.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << "the service did not end\n" << service.LogTail();
  const std::string stopped = service.Log();
  const bool mqtt_dropped = stopped.find("MQTT 消息处理队列已满") != std::string::npos;
  if (c.database_down) {
    // Every change was a value of its own record: written never, each
    // either held until the stop or dropped past the budget.
    EXPECT_GT(dropped, 0) << "the burst did not reach the budget";
    EXPECT_EQ(*code, 1) << service.LogTail();
    const auto lost = tests::support::StopCounts(stopped, "服务停止时未能写入");
    EXPECT_EQ(lost[3], c.changes) << (mqtt_dropped ? "(the MQTT hand-off dropped some)\n" : "") << service.LogTail(20);
  } else {
    // Refused by SQL, so neither held nor dropped.
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(*code, 0) << service.LogTail();
  }
  if (own_pg) own_pg->Restart();
  db->DropDB(p);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingRefresh,
                         ::testing::Values(FailingCase{"missing_table", false, 120000},
                                           FailingCase{"database_down", true, 120000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
