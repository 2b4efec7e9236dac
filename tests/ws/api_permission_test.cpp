// API permission reports published on the real broker reach the running
// service and become rows of the project's "api_permission" table, on
// PostgreSQL and on MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/entitys/entitys.h"
#include "tests/gormdb/helpers.h"
#include "tests/ws/fixture.h"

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

INSTANTIATE_TEST_SUITE_P(Servers, APIPermissionSave, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tests::ws
