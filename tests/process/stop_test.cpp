// The stop of the service binary: what it accepted before SIGTERM is
// written after it. API permission reports wait behind a save that the
// database holds up (the table locked by the test) when the signal comes;
// after the exit every one of them is a row.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <array>
#include <algorithm>
#include <cctype>
#include <future>
#include <iostream>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/entitys/api_permission.h"
#include "service/gormdb/gormdb.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/redisdb/client.h"
#include "service/redisdb/config.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/frozen.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using service::context::Background;
using tests::support::BytesRead;
using tests::support::PublishPacketBytes;
using tests::support::ServiceProcess;
using tests::support::ServiceProcessOptions;
namespace gormdb = service::gormdb;

#define REQUIRE_SERVICE_SERVERS()                                                                                \
  for (auto accessor :                                                                                           \
       {&tests::support::Redis, &tests::support::Mosquitto, &tests::support::Etcd, &tests::support::Postgres}) { \
    const auto found = tests::support::Lookup(accessor);                                                         \
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);                                               \
  }

std::unique_ptr<service::mq::MQ> Broker(const tests::support::ServerInfo& at, const std::string& name) {
  service::mq::Config mc;
  mc.MQType = "MQTT";
  mc.MQTT.Host = at.host;
  mc.MQTT.Port = at.port;
  mc.MQTT.ClientIdPrefix = name;
  return service::mq::NewMQ(mc);
}

std::int64_t Rows(const gormdb::gormdb& db, const std::string& table, const std::string& where = "") {
  const std::string filter = where.empty() ? "" : " WHERE " + where;
  const auto rows = db.DB().Query(Background(), "SELECT count(*) FROM " + table + filter);
  return std::stoll(rows.Values.at(0).at(0).value());
}

// Holds an exclusive lock on a table in a transaction of its own until
// released: statements on the table wait for it.
class TableLock {
 public:
  TableLock(const gormdb::gormdb& db, const std::string& table) {
    std::promise<void> locked;
    std::future<void> done = locked.get_future();
    thread_ = std::thread([&, table] {
      try {
        db.DB().Transaction(Background(), [&](const gormdb::Handle& tx) {
          tx.Exec(Background(), "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
          locked.set_value();
          std::unique_lock lock(m_);
          cv_.wait_for(lock, 120s, [&] { return released_; });
        });
      } catch (...) {
        locked.set_exception(std::current_exception());
      }
    });
    done.get();
  }
  ~TableLock() {
    Release();
    thread_.join();
  }
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

// A project's "meter" table of n offline records r0, r1, ... in SQL and in
// the Redis cache that an online-status change reads first; the table.
std::string OfflineMeters(const gormdb::gormdb& db, const tests::support::ServerInfo& redis_server,
                          const std::string& p, int n) {
  const std::string meter = gormdb::TableRef("postgres", p, "meter");
  db.DB().Exec(Background(), "CREATE SCHEMA \"" + p + "\"");
  db.DB().Exec(Background(), "CREATE TABLE " + meter + " (id text PRIMARY KEY, online boolean)");
  service::redisdb::Redis redis_config;
  redis_config.Addrs = {redis_server.Address()};
  const auto redis = service::redisdb::NewRedisDB(redis_config);
  for (int i = 0; i < n; ++i) {
    const std::string id = "r" + std::to_string(i);
    db.DB().Exec(Background(), "INSERT INTO " + meter + " VALUES ('" + id + "', false)");
    redis->HSet(Background(), p + ":meter", {{id, R"({"id":")" + id + R"(","online":false})"}});
  }
  return meter;
}

TEST(ServiceStop, ReportsAcceptedBeforeSigtermAreAllSavedAfterTheExit) {
  REQUIRE_SERVICE_SERVERS();
  const std::string name = "stop-saves-" + std::to_string(getpid());
  // A broker of its own: services of other tests would save the reports too.
  tests::support::MosquittoServer broker_server;
  try {
    broker_server.Start();
  } catch (const tests::support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  ServiceProcessOptions o;
  o.ServerName = name;
  o.Mosquitto = &broker_server.Info();
  ServiceProcess service(o);
  service.Start();
  const auto db = gormdb::NewDB(gormdb_test::Section(tests::support::Postgres()));
  const std::string p = gormdb_test::Unique("stop");
  const std::string table = gormdb::TableRef("postgres", p, "api_permission");
  auto broker = Broker(broker_server.Info(), name + "-publisher");

  // The table made by a first report (the subscription is up once the
  // service is registered, but the broker keeps nothing for later). Each
  // probe has an id of its own: one that arrives twice in the batch of the
  // reports would send the batch row by row.
  const auto warm_until = std::chrono::steady_clock::now() + 30s;
  for (int probe = 0;; ++probe) {
    broker->Publish(Background(), {"apipermission", p, "x"}, R"({"id":"probe-)" + std::to_string(probe) + R"("})");
    std::this_thread::sleep_for(100ms);
    try {
      if (Rows(*db, table) >= 1) break;
    } catch (const std::exception&) {
      // no table yet
    }
    ASSERT_LT(std::chrono::steady_clock::now(), warm_until) << "the probe was never saved\n" << service.LogTail();
  }

  constexpr int kReports = 1000;
  {
    TableLock lock(*db, table);
    for (int i = 0; i < kReports; ++i) {
      broker->Publish(Background(), {"apipermission", p, "x"},
                      R"({"id":"s)" + std::to_string(i) + R"(","url":"/core/stop"})");
    }
    // The reports reach the service within moments; the first save then
    // waits for the lock, the others behind it.
    std::this_thread::sleep_for(1s);
    ::kill(service.Pid(), SIGTERM);
    // The lock goes once the service has begun to stop.
    const auto signalled_until = std::chrono::steady_clock::now() + 30s;
    while (service.Log().find("接收到信号[terminated]") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), signalled_until) << "the signal was not logged\n"
                                                                   << service.LogTail();
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto code = service.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << "the service did not end\n" << service.LogTail();
  EXPECT_EQ(*code, 0) << service.LogTail();
  EXPECT_EQ(Rows(*db, table, "id NOT LIKE 'probe-%'"), kReports) << service.LogTail();
  EXPECT_EQ(service.Log().find("服务停止时未能写入"), std::string::npos) << service.LogTail();
  db->DropDB(p);
}

// A PostgreSQL server and a broker of the test's own (the server is frozen).
struct OwnServers {
  std::unique_ptr<tests::support::Server> pg = tests::support::MakeServer("postgres");
  tests::support::MosquittoServer broker;
  // Why they could not start; empty when they did.
  std::string Start() {
    try {
      pg->Start();
      broker.Start();
    } catch (const tests::support::ServerUnavailable& e) {
      return e.what();
    }
    return "";
  }
  // The binary's options on these servers.
  ServiceProcessOptions Options(const std::string& name) const {
    ServiceProcessOptions o;
    o.ServerName = name;
    o.Mosquitto = &broker.Info();
    o.Postgres = &pg->Info();
    return o;
  }
};

// The binary stopped while its PostgreSQL server is frozen whole with record
// refresh values waiting (its run stuck on the server): one signal ends it
// within its grace plus one call deadline, with what it could not write
// logged and the exit status 1; a second signal ends it at once, logging
// what it drops. With idle connections (5, the sample's) and without any.
struct FrozenStopCase {
  const char* name;
  int idle;
  bool second_signal;
};

class FrozenStop : public ::testing::TestWithParam<FrozenStopCase> {};

TEST_P(FrozenStop, TheProcessEndsWhateverTheDatabaseDoes) {
  REQUIRE_SERVICE_SERVERS();
  const FrozenStopCase& c = GetParam();
  OwnServers own;
  if (const std::string why = own.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL(why);
  tests::support::Server* const pg = own.pg.get();
  tests::support::MosquittoServer& broker_server = own.broker;
  constexpr int kGrace = 3;  // seconds
  const std::string name = std::string("stop-frozen-") + c.name + "-" + std::to_string(getpid());
  ServiceProcessOptions o = own.Options(name);
  o.ConfigPatch = R"({"StopGrace":)" + std::to_string(kGrace) + R"(,"App":{"Gorm":{"MaxIdleConns":)" +
                  std::to_string(c.idle) + "}}}";
  ServiceProcess service(o);
  service.Start();
  auto broker = Broker(broker_server.Info(), name + "-publisher");
  const std::string p = gormdb_test::Unique("frozen");
  // The records the values refresh, so that what is not written is held.
  {
    const auto db = gormdb::NewDB(gormdb_test::Section(pg->Info()));
    db->DB().Exec(Background(), "CREATE SCHEMA \"" + p + "\"");
    const std::string table = gormdb::TableRef("postgres", p, "meter");
    db->DB().Exec(Background(), "CREATE TABLE " + table + " (id text PRIMARY KEY, total bigint)");
    for (int i = 0; i < 5; ++i) db->DB().Exec(Background(), "INSERT INTO " + table + " VALUES ('r" + std::to_string(i) + "', 0)");
  }
  const auto publish = [&](int i) {
    broker->Publish(Background(), {"tabledata", p, "meter", "r" + std::to_string(i % 5)},
                    R"({"_computeRecord":true,"total":)" + std::to_string(i) + "}");
  };
  // Values keep coming, so a refresh run is due every second.
  for (int i = 0; i < 20; ++i) publish(i);
  std::this_thread::sleep_for(1500ms);
  std::optional<int> code;
  std::chrono::steady_clock::duration took{};
  {
    tests::support::Frozen frozen(pg->Pid());
    for (int i = 20; i < 40; ++i) publish(i);
    std::this_thread::sleep_for(1500ms);  // the next run waits on the frozen server
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(service.Pid(), SIGTERM);
    if (c.second_signal) {
      std::this_thread::sleep_for(500ms);
      ::kill(service.Pid(), SIGTERM);
    }
    code = service.WaitExit(60s);
    took = std::chrono::steady_clock::now() - signalled;
  }
  ASSERT_TRUE(code.has_value()) << "the service did not end with the database frozen\n" << service.LogTail();
  const double seconds = std::chrono::duration<double>(took).count();
  std::cout << c.name << ": ended " << seconds << " s after the signal, status " << *code << "\n";
  EXPECT_EQ(*code, 1) << "values were left unwritten\n" << service.LogTail();
  const std::string log = service.Log();
  for (std::size_t at = log.find("未能写入"); at != std::string::npos; at = log.find("未能写入", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    std::cout << "  " << log.substr(begin, log.find('\n', at) - begin) << "\n";
  }
  if (c.second_signal) {
    EXPECT_LT(seconds, 5.0) << "the second signal did not end the process at once\n" << service.LogTail();
    EXPECT_NE(log.find("服务停止未完成,立即退出"), std::string::npos) << service.LogTail();
    EXPECT_NE(log.find("服务立即退出,未能写入"), std::string::npos) << service.LogTail();
  } else {
    // The grace, one call deadline (10 s), and a margin for a loaded machine.
    EXPECT_LT(seconds, kGrace + 10 + 3) << service.LogTail();
    const bool logged = log.find("服务停止时未能写入") != std::string::npos ||
                        log.find("服务立即退出,未能写入") != std::string::npos;
    EXPECT_TRUE(logged) << "what was not written was not logged\n" << service.LogTail();
  }
  pg->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenStop,
                         ::testing::Values(FrozenStopCase{"idle5", 5, false}, FrozenStopCase{"idle0", 0, false},
                                           FrozenStopCase{"second", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the service has logged the stop signal, a second one half a second
// later, while the stop still runs.
void SignalAgain(const ServiceProcess& service) {
  const auto signalled_until = std::chrono::steady_clock::now() + 30s;
  while (service.Log().find("接收到信号[terminated]") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), signalled_until) << "the signal was not logged\n" << service.LogTail();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  ::kill(service.Pid(), SIGTERM);
}

// Writes on the server when it froze (each statement waiting for a table
// lock, so it is there for certain): the online-status changes and the API
// permission records a statement carried may be applied once the server goes
// on, so the stop counts them as not known; the records behind them, which
// never reached it, as not written; the two add up to what was held. So
// too when a second signal cuts the stop short while those writes are in
// flight (their keys' leases out): no record is left out, none in flight
// counted as not written, and the calls' count holds no records.
struct CutWritesCase {
  const char* name;
  bool second_signal;
};

class CutWrites : public ::testing::TestWithParam<CutWritesCase> {};

TEST_P(CutWrites, AreCountedAsNotKnownAndEveryRecordOnce) {
  REQUIRE_SERVICE_SERVERS();
  const CutWritesCase& c = GetParam();
  OwnServers own;
  if (const std::string why = own.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL(why);
  tests::support::Server* const pg = own.pg.get();
  tests::support::MosquittoServer& broker_server = own.broker;
  const std::string name = std::string("stop-unknown-") + c.name + "-" + std::to_string(getpid());
  ServiceProcessOptions o = own.Options(name);
  o.ConfigPatch = R"({"StopGrace":3})";
  ServiceProcess service(o);
  service.Start();
  auto broker = Broker(broker_server.Info(), name + "-publisher");
  const auto db = gormdb::NewDB(gormdb_test::Section(pg->Info()));
  // The records' project, and the reports' own (a project's writes share
  // its call threads).
  const std::string p = gormdb_test::Unique("unknown");
  const std::string q = gormdb_test::Unique("unknown-reports");
  constexpr int kOnline = 3;
  const std::string meter = OfflineMeters(*db, tests::support::Redis(), p, kOnline);
  const std::string reports = gormdb::TableRef("postgres", q, "api_permission");
  db->CreateDB(q);
  db->CreateTable(Background(), q, "api_permission", gormdb::ModelOf(service::entitys::APIPermission{}));
  const auto lock_waits = [&] {
    const auto rows =
        db->DB().Query(Background(), "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
    return std::stoll(rows.Values.at(0).at(0).value());
  };

  constexpr int kReports = 200;
  std::optional<int> code;
  {
    TableLock meter_lock(*db, meter);
    TableLock reports_lock(*db, reports);
    // The reports first: by the time the online changes (each after a
    // Redis lookup) wait on the server, the reports have reached the service.
    for (int i = 0; i < kReports; ++i) {
      broker->Publish(Background(), {"apipermission", q, "x"}, R"({"id":"u)" + std::to_string(i) + R"("})");
    }
    for (int i = 0; i < kOnline; ++i) {
      broker->Publish(Background(), {"data", p, "meter", "r" + std::to_string(i)},
                      R"({"onlineType":"online","fields":{"online":true}})");
    }
    // One save of reports and every online change wait for the locks.
    const auto waiting_until = std::chrono::steady_clock::now() + 30s;
    while (lock_waits() != kOnline + 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), waiting_until) << "the writes never waited on the server\n"
                                                                 << service.LogTail();
      std::this_thread::sleep_for(20ms);
    }
    tests::support::Frozen frozen(pg->Pid());
    ::kill(service.Pid(), SIGTERM);
    if (c.second_signal) SignalAgain(service);  // while the stop waits for the writes in flight
    code = service.WaitExit(60s);
  }
  ASSERT_TRUE(code.has_value()) << "the service did not end with the database frozen\n" << service.LogTail();
  EXPECT_EQ(*code, 1) << service.LogTail();
  const std::string log = service.Log();
  // The stop's own lines; the forced exit's when it was cut short (a
  // loaded machine may reach the limit in the one-signal form too).
  const bool forced = c.second_signal || log.find("服务停止时未能写入") == std::string::npos;
  ASSERT_NE(log.find(forced ? "服务立即退出,未能写入" : "服务停止时未能写入"), std::string::npos) << service.LogTail();
  using tests::support::StopCounts;
  const std::array<long, 5> lost = StopCounts(log, forced ? "服务立即退出,未能写入" : "服务停止时未能写入");
  const std::array<long, 5> unknown = StopCounts(log, forced ? "服务立即退出,写入结果未知" : "服务停止时写入结果未知");
  std::cout << c.name << ": not written: calls " << lost[0] << ", reports " << lost[1] << ", online " << lost[2]
            << "; not known: reports " << unknown[1] << ", online " << unknown[2] << "\n";
  EXPECT_EQ(unknown[2], kOnline) << service.LogTail();
  EXPECT_EQ(lost[2], 0) << service.LogTail();
  EXPECT_GE(unknown[1], 1) << service.LogTail();
  EXPECT_EQ(lost[1] + unknown[1], kReports) << service.LogTail();
  EXPECT_EQ(lost[0], 0) << "the saves of held records counted as calls\n" << service.LogTail();
  EXPECT_EQ(unknown[0] + unknown[3] + lost[3], 0) << service.LogTail();
  // What the stop says was not written is nowhere in SQL, once the server
  // has applied what it still had.
  const auto settled_until = std::chrono::steady_clock::now() + 20s;
  while (lock_waits() > 0 && std::chrono::steady_clock::now() < settled_until) std::this_thread::sleep_for(50ms);
  EXPECT_LE(Rows(*db, reports), unknown[1]);
  const auto online = db->DB().Query(Background(), "SELECT count(*) FROM " + meter + " WHERE online");
  EXPECT_LE(std::stoll(online.Values.at(0).at(0).value()), unknown[2]);
  pg->Stop();
}

INSTANTIATE_TEST_SUITE_P(Forms, CutWrites,
                         ::testing::Values(CutWritesCase{"one_signal", false}, CutWritesCase{"two_signals", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Online-status changes whose record cannot be read from Redis (frozen
// whole) are dropped, as the service does with them, and counted by the
// stop as not written: the exit status says so, and none of them is a row.
TEST(ServiceStop, OnlineChangesDroppedOnAFailedCacheReadAreCountedNotWritten) {
  REQUIRE_SERVICE_SERVERS();
  OwnServers own;
  if (const std::string why = own.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL(why);
  const std::unique_ptr<tests::support::Server> redis_server = tests::support::MakeServer("redis");
  try {
    redis_server->Start();
  } catch (const tests::support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const std::string name = "stop-cache-" + std::to_string(getpid());
  ServiceProcessOptions o = own.Options(name);
  o.Redis = &redis_server->Info();
  ServiceProcess service(o);
  service.Start();
  auto broker = Broker(own.broker.Info(), name + "-publisher");
  const auto db = gormdb::NewDB(gormdb_test::Section(own.pg->Info()));
  const std::string p = gormdb_test::Unique("cache");
  constexpr int kChanges = 4;
  const std::string meter = OfflineMeters(*db, redis_server->Info(), p, kChanges);
  std::optional<int> code;
  {
    tests::support::Frozen frozen(redis_server->Pid());
    for (int i = 0; i < kChanges; ++i) {
      broker->Publish(Background(), {"data", p, "meter", "r" + std::to_string(i)},
                      R"({"onlineType":"online","fields":{"online":true}})");
    }
    std::this_thread::sleep_for(500ms);
    ::kill(service.Pid(), SIGTERM);
    code = service.WaitExit(60s);
  }
  ASSERT_TRUE(code.has_value()) << "the service did not end with Redis frozen\n" << service.LogTail();
  const std::string log = service.Log();
  EXPECT_NE(log.find("缓存从Redis获取失败"), std::string::npos) << "the changes were not dropped\n" << service.LogTail();
  EXPECT_EQ(*code, 1) << "changes were dropped unwritten\n" << service.LogTail();
  const std::array<long, 5> lost = tests::support::StopCounts(log, "服务停止时未能写入");
  const std::array<long, 5> unknown = tests::support::StopCounts(log, "服务停止时写入结果未知");
  EXPECT_EQ(lost[2], kChanges) << service.LogTail();
  EXPECT_EQ(unknown[2], 0) << service.LogTail();
  const auto online = db->DB().Query(Background(), "SELECT count(*) FROM " + meter + " WHERE online");
  EXPECT_EQ(std::stoll(online.Values.at(0).at(0).value()), 0);
  db->DropDB(p);
}


// Online-status changes of 1 MiB each, 100 records' worth, while their
// first writes wait on a table lock: what waits for the call lane passes its
// budget (64 MiB), and the lane refuses the rest. Every change read is then
// a row once the lock goes, or counted by the stop as not written, and the
// exit status says so.
TEST(ServiceStop, OnlineChangesAFullCallLaneRefusedAreCountedNotWritten) {
  REQUIRE_SERVICE_SERVERS();
  OwnServers own;
  if (const std::string why = own.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL(why);
  const std::string name = "stop-lane-" + std::to_string(getpid());
  ServiceProcessOptions o = own.Options(name);
  ServiceProcess service(o);
  service.Start();
  auto broker = Broker(own.broker.Info(), name + "-publisher");
  const auto db = gormdb::NewDB(gormdb_test::Section(own.pg->Info()));
  const std::string p = gormdb_test::Unique("lane");
  constexpr int kChanges = 100;
  const std::string meter = OfflineMeters(*db, tests::support::Redis(), p, kChanges);
  // The weight is a member the change does not keep.
  const std::string payload =
      R"({"onlineType":"online","fields":{"online":true},"pad":")" + std::string(1u << 20, 'x') + "\"}";
  {
    TableLock lock(*db, meter);
    const long long before = BytesRead(service.Pid());
    long long published = 0;
    for (int i = 0; i < kChanges; ++i) {
      const std::vector<std::string> topic{"data", p, "meter", "r" + std::to_string(i)};
      broker->Publish(Background(), topic, payload);
      published += static_cast<long long>(
          PublishPacketBytes(p.size() + topic[3].size() + std::string("data//meter/").size(), payload.size()));
    }
    // Every change read from the broker (accepted) before the lock goes.
    const auto read_until = std::chrono::steady_clock::now() + 30s;
    while (BytesRead(service.Pid()) - before < published) {
      ASSERT_LT(std::chrono::steady_clock::now(), read_until)
          << "read " << BytesRead(service.Pid()) - before << " of " << published << " bytes\n"
          << service.LogTail();
      std::this_thread::sleep_for(5ms);
    }
    // The lane's refusals, said within a second of the first.
    const auto refused_until = std::chrono::steady_clock::now() + 30s;
    while (service.Log().find("外部调用的待处理消息已满") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), refused_until) << "the lane refused none\n" << service.LogTail();
      std::this_thread::sleep_for(20ms);
    }
  }
  ::kill(service.Pid(), SIGTERM);
  const std::optional<int> code = service.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << "the service did not end\n" << service.LogTail();
  const std::string log = service.Log();
  const std::array<long, 5> lost = tests::support::StopCounts(log, "服务停止时未能写入");
  const std::array<long, 5> unknown = tests::support::StopCounts(log, "服务停止时写入结果未知");
  const auto online = db->DB().Query(Background(), "SELECT count(*) FROM " + meter + " WHERE online");
  const long rows = std::stol(online.Values.at(0).at(0).value());
  // Those read and never handed on are the queue adapter's count.
  const long unhandled = std::max(lost[4], 0L);
  std::cout << "rows " << rows << ", not written " << lost[2] << ", not known " << unknown[2]
            << ", never handed on " << unhandled << " of " << kChanges << "\n";
  EXPECT_GT(lost[2], 0) << service.LogTail();
  EXPECT_EQ(rows + lost[2] + unhandled, kChanges) << "changes in no count\n" << service.LogTail();
  EXPECT_EQ(unknown[2], 0) << service.LogTail();
  EXPECT_EQ(*code, 1) << "changes were dropped unwritten\n" << service.LogTail();
  db->DropDB(p);
}

// A stop cut short by a second signal while the queue adapter still holds
// reports it read and has not handed on (2000 of 12 KB, their saves held up
// by a frozen PostgreSQL): every report read is in the counts, as not
// written, not known or a message never handed on, and what lands once the
// server goes on is among those not known.
TEST(ServiceStop, ACutShortStopCountsWhatTheQueueAdapterReadAndNeverHandedOn) {
  REQUIRE_SERVICE_SERVERS();
  OwnServers own;
  if (const std::string why = own.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL(why);
  tests::support::Server* const pg = own.pg.get();
  const std::string name = "stop-unhanded-" + std::to_string(getpid());
  ServiceProcessOptions o = own.Options(name);
  ServiceProcess service(o);
  service.Start();
  const auto db = gormdb::NewDB(gormdb_test::Section(pg->Info()));
  const std::string p = gormdb_test::Unique("unhanded");
  const std::string reports = gormdb::TableRef("postgres", p, "api_permission");
  db->CreateDB(p);
  db->CreateTable(Background(), p, "api_permission", gormdb::ModelOf(service::entitys::APIPermission{}));
  auto broker = Broker(own.broker.Info(), name + "-publisher");

  constexpr int kReports = 2000;
  // 12 KB each, most of it a field of numbers the record does not keep:
  // slower to decode than to read, so the reports wait in the adapter.
  std::string numbers = "[0";
  while (numbers.size() < 12 * 1024) numbers += ",1";
  numbers += "]";
  const std::vector<std::string> topic{"apipermission", p, "x"};
  const std::size_t topic_bytes = p.size() + std::string("apipermission//x").size();
  std::optional<int> code;
  {
    tests::support::Frozen frozen(pg->Pid());
    const long long before = BytesRead(service.Pid());
    long long published = 0;
    for (int i = 0; i < kReports; ++i) {
      const std::string payload =
          R"({"id":"c)" + std::to_string(i) + R"(","url":"/core/stop","numbers":)" + numbers + "}";
      broker->Publish(Background(), topic, payload);
      published += static_cast<long long>(PublishPacketBytes(topic_bytes, payload.size()));
    }
    // Every report read from the broker before the signal (libmosquitto
    // reads with read(2), which the process's rchar counts): accepted.
    const auto read_until = std::chrono::steady_clock::now() + 30s;
    while (BytesRead(service.Pid()) - before < published) {
      ASSERT_LT(std::chrono::steady_clock::now(), read_until)
          << "read " << BytesRead(service.Pid()) - before << " of " << published << " bytes\n"
          << service.LogTail();
      std::this_thread::sleep_for(5ms);
    }
    ::kill(service.Pid(), SIGTERM);
    SignalAgain(service);
    code = service.WaitExit(60s);
  }
  ASSERT_TRUE(code.has_value()) << "the service did not end with the database frozen\n" << service.LogTail();
  EXPECT_EQ(*code, 1) << service.LogTail();
  const std::string log = service.Log();
  ASSERT_NE(log.find("服务立即退出,未能写入"), std::string::npos) << "the stop was not cut short\n" << service.LogTail();
  const std::array<long, 5> lost = tests::support::StopCounts(log, "服务立即退出,未能写入");
  const std::array<long, 5> unknown = tests::support::StopCounts(log, "服务立即退出,写入结果未知");
  std::cout << "not written: reports " << lost[1] << ", messages never handed on " << lost[4]
            << "; not known: reports " << unknown[1] << "\n";
  EXPECT_EQ(lost[1] + unknown[1] + std::max(lost[4], 0L), kReports) << "reports in no count\n" << service.LogTail();
  EXPECT_EQ(lost[0] + lost[2] + lost[3] + unknown[0] + unknown[2] + unknown[3], 0) << service.LogTail();
  // What the stop says was not written is nowhere in SQL, once the server
  // has applied what it still had.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(Rows(*db, reports), unknown[1]);
  pg->Stop();
}

}  // namespace
