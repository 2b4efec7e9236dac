// API permission reports published on the real broker reach the running
// service and become rows of the project's "api_permission" table, on
// PostgreSQL and on MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/kinds/kind_api_permission.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/records/held_writes.h"
#include "internal/app/api/websocket_service.h"
#include "service/entitys/entitys.h"
#include "service/logger/flusher.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/log_lines.h"
#include "tests/support/tcp_proxy.h"
#include "tests/ws/fixture.h"
#include "tests/ws/own_database.h"

namespace tests::ws {
namespace {

namespace entitys = service::entitys;
using service::context::Background;

class APIPermissionSave : public gormdb_test::OnServer {
 protected:
  // The project's rows once there are n of them; the table tells nobody, so
  // this polls (a missing table is no row yet).
  std::vector<entitys::APIPermission> WaitRows(const std::string& project, std::size_t n,
                                               std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<entitys::APIPermission> rows;
    for (;;) {
      try {
        db_->FindFilter(Background(), project, "api_permission", service::gormdb::QueryOption{}, rows);
      } catch (const std::exception&) {
        rows.clear();
      }
      if (rows.size() >= n || std::chrono::steady_clock::now() > deadline) return rows;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_P(APIPermissionSave, ReportedCallsBecomeRowsStampedWithTheTimeOfSaving) {
  REQUIRE_SERVERS();
  Service s(Unique("apipermission"), {}, db_.get(), &OwnBroker());
  const std::string p = Project("apiperm");
  // The service subscribes once its broker connection is up, and the broker
  // keeps nothing for later: a probe goes out until it is saved (the same id,
  // so one row), and only then the reports.
  const auto warm_until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    s.Publish({"apipermission", p, "x"}, R"({"id":"probe"})");
    if (!WaitRows(p, 1, 200ms).empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), warm_until) << "the service never saved the probe";
  }
  const auto before = std::chrono::system_clock::now() - 1s;  // a second column may drop the fraction

  // Dropped: a short topic, a time that does not parse, a user that is no text or object.
  s.Publish({"apipermission", p}, R"({"id":"short"})");
  s.Publish({"apipermission", p, "x"}, R"({"id":"bad-time","time":"yesterday"})");
  s.Publish({"apipermission", p, "x"}, R"({"id":"bad-user","user":7})");
  s.Publish({"apipermission", p, "x"}, R"([{"id":"a list"}])");

  s.Publish({"apipermission", p, "x"}, R"({"id":"a1","url":"/core/x","method":"POST","content":"删除","user":"u1",
    "time":"2020-01-02 03:04:05","remoteAddr":"10.0.0.1"})");
  s.Publish({"apipermission", p, "x", "y"}, R"({"id":"a2","user":{"id":"u2","name":"n"},"url":"","method":""})");
  s.Publish({"apipermission", p, "x"}, R"({"url":"/core/no-id"})");
  s.Publish({"apipermission", p, "x"}, R"({"url":"/core/no-id"})");

  std::vector<entitys::APIPermission> rows = WaitRows(p, 5);
  const auto after = std::chrono::system_clock::now() + 1s;
  std::erase_if(rows, [](const entitys::APIPermission& r) { return r.ID == "probe"; });
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, entitys::APIPermission> by_id;
  std::vector<std::string> fresh;
  for (const auto& r : rows) {
    if (r.ID.size() == 24) fresh.push_back(r.ID);
    by_id[r.ID] = r;
    ASSERT_TRUE(r.Time) << r.ID;
    EXPECT_GE(r.Time->Instant, before) << r.ID;
    EXPECT_LE(r.Time->Instant, after) << r.ID;
  }
  const entitys::APIPermission& a1 = by_id.at("a1");
  EXPECT_EQ(a1.UserID, "u1");
  EXPECT_EQ(a1.Url, "/core/x");
  EXPECT_EQ(a1.Method, "POST");
  EXPECT_EQ(a1.Content, "删除");
  EXPECT_EQ(a1.RemoteAddr, "10.0.0.1");

  const entitys::APIPermission& a2 = by_id.at("a2");
  EXPECT_EQ(a2.UserID, "u2");
  EXPECT_FALSE(a2.Url || a2.Method || a2.Content || a2.RemoteAddr) << "empty texts are null columns";

  ASSERT_EQ(fresh.size(), 2u) << "reports without an id get fresh ids, each its own row";
  EXPECT_NE(fresh[0], fresh[1]);
  for (const std::string& id : fresh) {
    EXPECT_EQ(by_id.at(id).Url, "/core/no-id");
    EXPECT_EQ(by_id.at(id).UserID, "");
  }
}

// The first report of a project whose table is not there yet, with the
// statement log at its default level: the row is saved and no line says
// ERROR, whether the project's schema (or database) is there already or not.
TEST_P(APIPermissionSave, TheFirstReportIntoMissingStorageLogsNoError) {
  REQUIRE_SERVERS();
  service::gormdb::DBConfig section = gormdb_test::Section(*server_);
  section.LogLevel = 0;
  const auto logged = service::gormdb::NewDB(section);
  Service s(Unique("apiperm-first"), {}, logged.get(), &OwnBroker());
  auto& ws = static_cast<app::api::WebsocketService&>(s.Websocket());
  for (const bool schema : {false, true}) {
    SCOPED_TRACE(schema ? "the schema there, no table" : "no schema");
    const std::string p = Project("apifirst");
    if (schema) db_->CreateDB(p);
    const auto lines = support::LogLinesOf([&] {
      ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"user":"viewer","url":"/core/x","method":"GET"})");
      ws.Calls().WaitIdle();
    });
    const std::vector<entitys::APIPermission> rows = WaitRows(p, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Url, "/core/x");
    // Lines of this report (of its project, or statements): a line folded
    // by an earlier test may be written meanwhile.
    for (const auto& line : lines) {
      const std::string msg = line["msg"];
      if (msg.find(p) == std::string::npos && msg.find("[rows:") == std::string::npos) continue;
      EXPECT_NE(line["level"], "ERROR") << line.dump();
    }
  }
}

// Reports that come while the project's save runs go together in the next
// one; a record the server refuses in a batch costs only itself.
TEST_P(APIPermissionSave, WaitingReportsAreSavedTogetherAndARefusedOneAlone) {
  REQUIRE_SERVERS();
  Service s(Unique("apiperm-batch"), {}, db_.get(), &OwnBroker());
  auto& ws = static_cast<app::api::WebsocketService&>(s.Websocket());
  const std::string p = Project("apibatch");
  auto report = [&](const std::string& id) {
    ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"id":")" + id + R"(","url":"/core/)" + id + R"("})");
  };
  report("taken");
  ws.Calls().WaitIdle();
  ASSERT_EQ(WaitRows(p, 1).size(), 1u);

  // The project's lane held by a piece of the test's: what comes meanwhile waits.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  ws.Calls().Run(p, "apipermission", 0, [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, kWait, [&] { return open; });
  });
  constexpr int kReports = 1000;
  for (int i = 0; i < kReports; ++i) report("b" + std::to_string(10000 + i));
  report("taken");  // its id is in the table already
  report("last");
  const auto start = std::chrono::steady_clock::now();
  auto lines = support::LogLinesOf([&] {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
    ws.Calls().WaitIdle();
  });
  // This project's: a line an earlier test folded may be written meanwhile.
  std::erase_if(lines, [&](const auto& line) { return line["msg"].template get<std::string>().find(p) == std::string::npos; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<entitys::APIPermission> rows = WaitRows(p, kReports + 2);
  std::cout << GetParam() << ": " << kReports + 2 << " waiting reports saved in " << seconds << " s\n";
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kReports + 2));
  ASSERT_EQ(lines.size(), 1u) << "one refusal, logged once";
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"].get<std::string>().rfind("项目 " + p + " api越权调用记录保存失败:", 0), 0u) << lines[0].dump();
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.ID);
  EXPECT_TRUE(ids.count("last") && ids.count("b10000") && ids.count("b10999")) << "a record beside the refused one was lost";
}

// A save the server applied whose answer the connection lost on the way
// back: the record is held as not known (it may be written), never as not
// written.
TEST_P(APIPermissionSave, ASaveWhoseAnswerIsLostIsHeldAsNotKnown) {
  REQUIRE_SERVERS();
  support::TcpProxy proxy(server_->host, server_->port);
  const auto cut = service::gormdb::NewDB(gormdb_test::Section(gormdb_test::Via(*server_, proxy.Port())));
  Service s(Unique("apiperm-cut"), {}, cut.get(), &OwnBroker());
  auto& ws = static_cast<app::api::WebsocketService&>(s.Websocket());
  const std::string p = Project("apicut");
  auto report = [&](const std::string& id) {
    ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"id":")" + id + R"(","url":"/core/x"})");
    ws.Calls().WaitIdle();
  };
  report("first");  // the project's storage made
  ASSERT_EQ(WaitRows(p, 1).size(), 1u);

  proxy.CutAnswer("cut_record", 1);
  report("cut_record");
  ASSERT_EQ(proxy.Cuts(), 1) << "the INSERT's answer was not cut";
  const auto held = ws.HeldPermissionRecords().Count([] {});
  EXPECT_EQ(held.unknown, 1u) << "the record whose answer was lost is not counted as not known";
  EXPECT_EQ(held.lost, 0u);
  EXPECT_EQ(WaitRows(p, 2).size(), 2u) << "the server did not apply the INSERT whose answer was cut";
}

INSTANTIATE_TEST_SUITE_P(Servers, APIPermissionSave, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// The same on a database server of the test's own, stopped while reports come.
class APIPermissionOutage : public OwnDatabase<APIPermissionSave> {};

// Reports the database cannot take wait for it in arrival order, within the
// byte bound, and keep the time they came at.
TEST_P(APIPermissionOutage, ReportsWaitOutAnOutageInOrderWithinTheBound) {
  REQUIRE_SERVERS();
  Service s(Unique("apiperm-held"), {}, db_.get(), &OwnBroker());
  app::api::WebsocketOptions small;
  small.HeldBytes = 1;
  Service tight(Unique("apiperm-tight"), small, db_.get(), &OwnBroker());
  const std::string p = Project("apiheld");
  const std::string q = Project("apitight");
  auto report = [](Service& to, const std::string& project, const std::string& id) {
    auto& ws = static_cast<app::api::WebsocketService&>(to.Websocket());
    ws.handlerPermission(3, {"apipermission", project, "x"}, R"({"id":")" + id + R"(","url":"/core/)" + id + R"("})");
    ws.Calls().WaitIdle();
  };
  auto retry = [](Service& in) { static_cast<app::api::WebsocketService&>(in.Websocket()).CheckFreshTimeout(); };
  auto held = [](Service& in) {
    return &static_cast<app::api::WebsocketService&>(in.Websocket()).HeldPermissionRecords();
  };

  ASSERT_TRUE(own_->Halt());
  const auto before = std::chrono::system_clock::now() - 1s;  // a second column may drop the fraction
  for (const char* id : {"h1", "h2", "h3"}) report(s, p, id);
  const auto lines = support::LogLinesOf([&] {
    for (const char* id : {"t1", "t2", "t3"}) report(tight, q, id);
    service::logger::FlushCounts();
  });
  EXPECT_EQ(held(tight)->Dropped(), 2u);
  // The flusher's round, once a second, may come between the two drops:
  // then each has a line of its own.
  std::vector<std::string> warned;
  for (const auto& line : lines) {
    const std::string msg = line.value("msg", "");
    if (line["level"] == "WARN" && msg.starts_with("等待数据库的api越权调用记录已满,已丢弃 ")) warned.push_back(msg);
  }
  ASSERT_FALSE(warned.empty()) << "the drop was not warned about";
  EXPECT_LE(warned.size(), 2u);
  EXPECT_TRUE(warned.back().ends_with("(共 2 条)")) << warned.back();
  retry(s);
  retry(tight);

  ASSERT_NO_THROW(own_->Restart());
  const auto up = std::chrono::system_clock::now();
  retry(s);
  retry(tight);
  EXPECT_EQ(held(s)->Bytes(), 0u);
  EXPECT_EQ(held(tight)->Bytes(), 0u);
  std::vector<entitys::APIPermission> rows = WaitRows(p, 3);
  ASSERT_EQ(rows.size(), 3u) << "reports were lost in the outage";
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const entitys::APIPermission& r = rows[i];
    EXPECT_EQ(r.ID, "h" + std::to_string(i + 1));
    EXPECT_EQ(r.Url, "/core/" + r.ID);
    ASSERT_TRUE(r.Time) << r.ID;
    EXPECT_GE(r.Time->Instant, before) << r.ID;
    EXPECT_LT(r.Time->Instant, up) << r.ID << " has the time it was saved at, not the time it came";
    if (i > 0) {
      EXPECT_GE(r.Time->Instant, rows[i - 1].Time->Instant) << r.ID << " came before " << rows[i - 1].ID;
    }
  }
  rows = WaitRows(q, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "t1");
}

// Records dropped past the held writes' bound never land: the stop counts
// them as not written and says that not everything was written, even with
// every held record written by then.
TEST_P(APIPermissionOutage, RecordsDroppedPastTheBoundAreNotWrittenAtTheStop) {
  REQUIRE_SERVERS();
  app::api::WebsocketOptions small;
  small.HeldBytes = 1;
  Service tight(Unique("apiperm-drop"), small, db_.get(), &OwnBroker());
  auto& ws = static_cast<app::api::WebsocketService&>(tight.Websocket());
  const std::string p = Project("apidrop");
  ASSERT_TRUE(own_->Halt());
  for (const char* id : {"d1", "d2", "d3"}) {
    ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"id":")" + std::string(id) + R"("})");
    ws.Calls().WaitIdle();
  }
  ASSERT_NO_THROW(own_->Restart());
  ws.CheckFreshTimeout();
  ASSERT_EQ(WaitRows(p, 1).size(), 1u);
  bool written = true;
  const auto lines = support::LogLinesOf([&] { written = ws.Stop(std::chrono::steady_clock::now(), 0); });
  EXPECT_FALSE(written) << "the stop said every accepted record was written";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    const std::string msg = line.value("msg", "");
    return msg.rfind("服务停止时未能写入", 0) == 0 && msg.find("api越权调用记录 2 条") != std::string::npos;
  })) << "the dropped records are not in the stop's count";
}

// A record held through a ten-second outage, with the statement log at its
// default level: the outage is said as the record starts to wait (the
// statement that could not reach the server, naming it, and the record held
// with its count) and as it ends (the record saved), not at each try.
TEST_P(APIPermissionOutage, AnOutageIsSaidAsItStartsAndAsItEnds) {
  REQUIRE_SERVERS();
  service::gormdb::DBConfig section = gormdb_test::Section(*server_);
  section.LogLevel = 0;
  const auto logged = service::gormdb::NewDB(section);
  Service s(Unique("apiperm-said"), {}, logged.get(), &OwnBroker());
  auto& ws = static_cast<app::api::WebsocketService&>(s.Websocket());
  const std::string p = Project("apisaid");
  auto report = [&](const std::string& id) {
    ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"id":")" + id + R"(","url":"/core/x"})");
    ws.Calls().WaitIdle();
  };
  report("before");  // the project's storage made
  ASSERT_EQ(WaitRows(p, 1).size(), 1u);

  ASSERT_TRUE(own_->Halt());
  bool restarted = false;
  auto lines = support::LogLinesOf([&] {
    report("held");
    // The outage lasts ten tries of the once-a-second retry.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      ws.CheckFreshTimeout();
    }
    try {
      own_->Restart();
      restarted = true;
    } catch (const std::exception&) {
    }
    // A connection the restart broke may fail the first try.
    for (int i = 0; i < 3 && ws.HeldPermissionRecords().Bytes() > 0; ++i) ws.CheckFreshTimeout();
    service::logger::FlushCounts();
  });
  ASSERT_TRUE(restarted);
  // On a loaded machine a statement may be slow, the first after the restart
  // most of all: that line says nothing of the outage.
  std::erase_if(lines, [](const auto& line) { return line.value("msg", "").rfind("SLOW SQL", 0) == 0; });
  EXPECT_EQ(ws.HeldPermissionRecords().Bytes(), 0u) << "the record is still held";
  EXPECT_EQ(WaitRows(p, 2).size(), 2u) << "the held record was not saved after the outage";
  std::string all;
  for (const auto& line : lines) all += line.dump() + "\n";
  EXPECT_LE(lines.size(), 3u) << all;
  const std::string port = std::to_string(server_->port);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.value("detail", "").find(":" + port) != std::string::npos;
  })) << "no line names the server\n" << all;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line["msg"] == "项目 " + p + " 的 1 条api越权调用记录等待数据库";
  })) << "the record was not said to be held\n" << all;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line["msg"] == "项目 " + p + " 等待数据库的 1 条api越权调用记录已保存";
  })) << "the record was not said to be saved\n" << all;
  for (const auto& line : lines) {
    EXPECT_EQ(line["msg"].get<std::string>().find("保存失败"), std::string::npos) << "a held record said as failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, APIPermissionOutage, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tests::ws
