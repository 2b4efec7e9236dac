// Record changes reach "tabledata" subscribers under their permissions, and
// the record refresh writes queued fields to PostgreSQL and MariaDB and
// announces the written values on the broker: the real HTTP server and
// endpoint, a real websocket client, mosquitto, Redis and SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/app/api/records/record_refresh.h"
#include "internal/app/api/websocket_service.h"
#include "service/fmtx/fmtx.h"
#include "service/gormdb/gormdb.h"
#include "service/json/value.h"
#include "service/logger/flusher.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/ws/fixture.h"

namespace tests::ws {
namespace {

namespace api = app::api;
namespace gormdb = service::gormdb;
using service::context::Background;
using service::json::Value;

struct Device {
  std::string ID;
  std::optional<double> Fa;
  std::optional<std::string> Fb;
  std::optional<double> Total;
  std::optional<gormdb::TimePoint> ConnectTime;
  std::string TableName() const { return "device"; }
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Device, ID, "column:id;primaryKey;size:36"), SQL_FIELD(Device, Fa, "column:fa"),
                           SQL_FIELD(Device, Fb, "column:fb;size:24"), SQL_FIELD(Device, Total, "column:total"),
                           SQL_FIELD(Device, ConnectTime, "column:connectTime"));
  }
};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

api::BatchUpdateCache Entry(const std::string& p, const std::string& table, const std::string& record,
                            std::int64_t due, const std::string& tag, Value value, Value item) {
  api::BatchUpdateCache e;
  e.ProjectID = p;
  e.TableID = table;
  e.DataID = record;
  e.Time = due;
  e.TagID = tag;
  e.Value = std::move(value);
  e.Item = std::move(item);
  return e;
}

class TableData : public gormdb_test::OnServer {
 protected:
  // A project with a "device" table holding the records r1 and r2.
  std::string DeviceProject() {
    const std::string p = Project("tabledata");
    db_->CreateDB(p);
    db_->CreateTable(Background(), p, "device", gormdb::ModelOf(Device{}));
    for (const char* id : {"r1", "r2"}) {
      Device d;
      d.ID = id;
      db_->Save(Background(), p, "device", d);
    }
    return p;
  }
  Device Row(const std::string& p, const std::string& id) {
    Device d;
    db_->FindByID(Background(), p, "device", Value(id), d);
    return d;
  }
  // The row once pred holds; SQL tells nobody, so this polls.
  template <class Pred>
  Device WaitRow(const std::string& p, const std::string& id, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Device d = Row(p, id);
    while (!pred(d) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      d = Row(p, id);
    }
    return d;
  }
};

// The UTC offset (seconds east) that the server's own time zone setting
// gives its sessions now.
std::int64_t ServerOffset(const gormdb::Handle& db) {
  const std::string sql = db.Dialector() == "postgres" ? "SELECT EXTRACT(TIMEZONE FROM now())::int"
                                                      : "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())";
  const gormdb::Rows rows = db.Query(Background(), sql);
  if (rows.Values.size() != 1 || rows.Values[0].size() != 1 || !rows.Values[0][0]) {
    throw std::runtime_error("the server gave no offset");
  }
  return std::stoll(*rows.Values[0][0]);
}

// A POSIX TZ rule for a fixed offset east of UTC, kept within a day.
std::string ZoneEastOf(std::int64_t seconds) {
  if (seconds > 14 * 3600) seconds -= 24 * 3600;
  const std::int64_t west = -seconds;
  const std::int64_t a = west < 0 ? -west : west;
  return service::fmtx::Sprintf("TST%s%d:%02d", west < 0 ? "-" : "", a / 3600, a % 3600 / 60);
}

api::WebsocketService& Of(Service& s) { return static_cast<api::WebsocketService&>(s.Websocket()); }

// An administrator's "tabledata" subscription of every "device" record,
// registered.
std::unique_ptr<WsClient> FollowDevices(Service& s, const std::string& p) {
  auto c = std::make_unique<WsClient>(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)),
                                                       R"([{"tableId":"device","all":true}])"));
  if (!WaitCount(*Registry(s, "tabledata"), p, 1)) throw std::runtime_error("the subscription was not registered");
  return c;
}

TEST_P(TableData, DueValuesAreWrittenOnceAndAnnounced) {
  REQUIRE_SERVERS();
  Service s(Unique("refresh"), {}, db_.get());
  const std::string p = DeviceProject();
  std::unique_ptr<WsClient> follower = FollowDevices(s, p);
  WsClient& c = *follower;
  api::RecordRefresh& q = Of(s).Refresh();
  const std::int64_t now = Now();

  // Two tags of r1 become one update and one announcement; the later value
  // of a field wins; an entry due next second stays queued.
  q.Append(Entry(p, "device", "r1", now, "A", 1, {{"fa", 1}}));
  q.Append(Entry(p, "device", "r1", now, "B", "x", {{"fb", "x"}}));
  q.Append(Entry(p, "device", "r1", now - 1, "B", "y", {{"fb", "y"}}));
  q.Append(Entry(p, "device", "r2", now + 1, "A", 2, {{"fa", 2}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(q.Pending(), 1u);
  Device r1 = Row(p, "r1");
  EXPECT_EQ(r1.Fa, 1.0);
  EXPECT_EQ(r1.Fb, "y");
  EXPECT_EQ(Value::parse(c.Frame()),
            Value::parse(R"({"code":200,"data":{"fa":1,"fb":"y","tableDataId":"r1","tableId":"device","uid":"r1"}})"));

  // Equal values again: neither written nor announced. A value of another
  // kind is new.
  db_->UpdateByID(Background(), p, "device", Value("r1"), Value{{"fa", 9}});
  q.Append(Entry(p, "device", "r1", now, "A", 1, {{"fa", 1}}));
  q.Append(Entry(p, "device", "r1", now, "B", "y", {{"fb", "y"}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(Row(p, "r1").Fa, 9.0);
  q.Append(Entry(p, "device", "r1", now, "A", "1", {{"fa", "1"}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(Row(p, "r1").Fa, 1.0);
  // The next announcement is this one: the unchanged values made none.
  EXPECT_EQ(Value::parse(c.Frame()),
            Value::parse(R"({"code":200,"data":{"fa":"1","tableDataId":"r1","tableId":"device","uid":"r1"}})"));

  // r2's entry, due now+1, is taken by that second's run.
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now + 1);
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(Row(p, "r2").Fa, 2.0);
  EXPECT_EQ(Value::parse(c.Frame())["data"]["uid"], "r2");
}

TEST_P(TableData, ARecordIdWithASlashIsWrittenAndAnnouncedUnderThatId) {
  REQUIRE_SERVERS();
  Service s(Unique("refresh-slash"), {}, db_.get());
  const std::string p = DeviceProject();
  Device d;
  d.ID = "x/y";
  db_->Save(Background(), p, "device", d);
  std::unique_ptr<WsClient> follower = FollowDevices(s, p);
  api::RecordRefresh& q = Of(s).Refresh();
  const std::int64_t now = Now();
  q.Append(Entry(p, "device", "x/y", now, "A", 4, {{"fa", 4}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(Row(p, "x/y").Fa, 4.0);
  EXPECT_EQ(Value::parse(follower->Frame()),
            Value::parse(R"({"code":200,"data":{"fa":4,"tableDataId":"x/y","tableId":"device","uid":"x/y"}})"));
}

TEST_P(TableData, ARefusedRecordCostsTheOthersNothing) {
  REQUIRE_SERVERS();
  Service s(Unique("refresh-bad"), {}, db_.get());
  const std::string p = DeviceProject();
  std::unique_ptr<WsClient> follower = FollowDevices(s, p);
  WsClient& c = *follower;
  api::RecordRefresh& q = Of(s).Refresh();
  const std::int64_t now = Now();
  q.Append(Entry(p, "device", "r1", now, "A", 1, {{"no_such_column", 1}}));
  q.Append(Entry(p, "device", "r2", now, "A", 5, {{"fa", 5}}));
  q.Append(Entry(p, "device", "r1", now, "", nullptr, {{"total", 3}}));
  q.Append(Entry(p, "device", "r2", now, "", nullptr, {{"no_such_column", 3}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(q.Pending(), 0u) << "a refused record is dropped, not retried";
  EXPECT_EQ(Row(p, "r2").Fa, 5.0);
  EXPECT_EQ(Row(p, "r1").Total, 3.0);
  EXPECT_EQ(Value::parse(c.Frame())["data"]["uid"], "r2");
  EXPECT_TRUE(c.Silent(300ms)) << "a value that was not written was announced";

  // The refused value was not remembered: once it can be written, it is.
  q.Append(Entry(p, "device", "r1", now, "A", 1, {{"fa", 1}}));
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
  EXPECT_EQ(Row(p, "r1").Fa, 1.0);
}

// Records of a table SQL does not have (or of a project with no storage at
// all) are refused with one statement a table, not one each, and cost the
// records of the tables SQL has nothing.
TEST_P(TableData, AMissingTableIsRefusedOnceForAllItsRecords) {
  REQUIRE_SERVERS();
  Service s(Unique("refresh-missing"), {}, db_.get());
  const std::string p = DeviceProject();
  const std::string bare = Project("bare");  // no storage
  api::RecordRefresh& q = Of(s).Refresh();
  const std::int64_t now = Now();
  constexpr int kRecords = 40;
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = "g" + std::to_string(i);
    q.Append(Entry(p, "ghost", record, now, "", nullptr, {{"total", i}}));
    q.Append(Entry(bare, "device", record, now, "", nullptr, {{"total", i}}));
    q.Append(Entry(p, "ghost", record, now, "A", i, {{"fa", i}}));
  }
  q.Append(Entry(p, "device", "r1", now, "", nullptr, {{"total", 3}}));
  q.Append(Entry(p, "device", "r2", now, "A", 5, {{"fa", 5}}));
  // The refusals fold to a line a second: what earlier tests held back is
  // written first, and what this run holds back is written after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  service::logger::FlushCounts();
  const auto lines = support::LogLinesOf([&] {
    q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    service::logger::FlushCounts();
  });
  long long refused = 0;
  for (const auto& line : lines) {
    const std::string msg = line.value("msg", "");
    if (msg.rfind("存储项目 ", 0) == 0) refused += 1 + line.value("suppressed", 0LL);
  }
  EXPECT_EQ(refused, 3) << "one refusal a missing table and transaction";
  EXPECT_EQ(q.Pending(), 0u) << "a refused record is dropped, not retried";
  EXPECT_EQ(Row(p, "r1").Total, 3.0);
  EXPECT_EQ(Row(p, "r2").Fa, 5.0);
}

TEST_P(TableData, ValuesWaitOutADatabaseOutage) {
  REQUIRE_SERVERS();
  Service s(Unique("refresh-outage"), {}, db_.get());
  const std::string p = DeviceProject();
  api::RecordRefresh& q = Of(s).Refresh();
  const std::int64_t now = Now();
  // The database is unreachable (what the connection pool throws then).
  class Down : public gormdb::Client {
   public:
    void Transaction(const service::context::Context&, const std::function<void(gormdb::SimpleClient&)>&) override {
      throw std::runtime_error("failed to connect to postgres: connection refused");
    }
  } down;
  q.Append(Entry(p, "device", "r1", now, "A", 7, {{"fa", 7}}));
  q.Append(Entry(p, "device", "r1", now, "", nullptr, {{"total", 8}}));
  q.CheckFreshTimeout(down, Of(s).Mq, now);
  EXPECT_EQ(q.Pending(), 2u) << "values were lost in the outage";
  q.CheckFreshTimeout(Of(s).DB, Of(s).Mq, now + 1);
  EXPECT_EQ(q.Pending(), 0u);
  Device r1 = Row(p, "r1");
  EXPECT_EQ(r1.Fa, 7.0);
  EXPECT_EQ(r1.Total, 8.0);
}

TEST_P(TableData, ComputedFieldsAndCommunicationTimesLandThroughTheJob) {
  REQUIRE_SERVERS();
  // The process 8 hours east of the server's own zone: a time written
  // without its offset lands 8 hours off.
  support::ScopedTimeZone zone(ZoneEastOf(ServerOffset(db_->DB()) + 8 * 3600).c_str());
  Service s(Unique("refresh-job"), {}, db_.get());
  s.Websocket().CheckFreshTimeoutTask("0/1 * * * * ?");
  const std::string p = DeviceProject();
  WsClient c(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"device","id":"r1"}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "tabledata"), p, 1));

  s.Publish({"tabledata", p, "device", "r1"}, R"({"_computeRecord":true,"fa":1,"_save":5,"_saveField":"total"})");
  EXPECT_EQ(Value::parse(c.Frame()),
            Value::parse(R"({"code":200,"data":{"fa":1,"tableDataId":"r1","tableId":"device","uid":"r1"}})"));
  Device r1 = WaitRow(p, "r1", [](const Device& d) { return d.Total.has_value(); });
  EXPECT_EQ(r1.Fa, 1.0);
  EXPECT_EQ(r1.Total, 5.0);

  // 2023-11-14 22:13:20 UTC.
  s.Publish({"tabledata", p, "device", "r1"},
            R"({"tableId":"device","id":"r1","connectTime":1700000000000,"timeoutTime":60})");
  EXPECT_EQ(Value::parse(c.Frame()), Value::parse(R"({"code":200,"data":{"connectTime":1700000000000,
    "tableDataId":"r1","tableId":"device","uid":"r1"}})"));
  r1 = WaitRow(p, "r1", [](const Device& d) { return d.ConnectTime.has_value(); });
  ASSERT_TRUE(r1.ConnectTime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r1.ConnectTime->time_since_epoch()).count(),
            1700000000000);
}

INSTANTIATE_TEST_SUITE_P(Servers, TableData, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// ---- the subscription's keys, without SQL

TEST(TableDataKind, SubscribersGetWhatTheirKeysAndPermissionsAdmit) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("node");
  s.SetPermissions(p, "whole-t1", R"([{"tableId":"T1","all":true}])");
  s.SetPermissions(p, "listed", R"([{"tableId":"T2","data":["7"]}])");
  WsClient admin(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)),
                                  R"([{"tableId":"T1","all":true},{"tableId":"T2","id":7}])"));
  WsClient whole(s.Port(), Target("tabledata", p, Bearer(s.Token(p, "whole-t1")), R"([{"tableId":"T1","id":"x"}])"));
  WsClient listed(s.Port(), Target("tabledata", p, Bearer(s.Token(p, "listed")),
                                   R"([{"tableId":"T2","id":7},{"tableId":"T3","all":true},{"tableId":"T2","id":"7"}])"));
  WsClient none(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)), "[]"));
  WsClient bad(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)), R"({"tableId":"T1"})"));
  EXPECT_EQ(bad.ReadJSON()["error"], "query");
  EXPECT_TRUE(bad.ClosedByServer());
  ASSERT_TRUE(WaitCount(*Registry("tabledata"), p, 4));

  s.Publish({"tabledata", p, "T1"}, R"({"short":1})");  // three parts: dropped
  s.Publish({"tabledata", p, "T1", "a"}, R"({"v":1,"tableId":"spoofed"})");
  s.Publish({"tabledata", p, "T2", "7"}, R"({"v":2})");
  s.Publish({"tabledata", p, "T2", "8"}, R"({"v":3})");
  s.Publish({"tabledata", p, "T3", "1"}, R"({"v":4})");
  const std::string t1a = R"({"code":200,"data":{"tableDataId":"a","tableId":"T1","uid":"a","v":1}})";
  const std::string t27 = R"({"code":200,"data":{"tableDataId":"7","tableId":"T2","uid":"7","v":2}})";
  // Messages of different records are handled concurrently: any order.
  std::set<std::string> got{admin.Frame(), admin.Frame()};
  EXPECT_EQ(got, (std::set<std::string>{t1a, t27}));
  EXPECT_EQ(whole.Frame(), t1a);
  EXPECT_EQ(listed.Frame(), t27);
  for (WsClient* c : {&admin, &whole, &listed, &none}) EXPECT_TRUE(c->Silent(300ms));
}

}  // namespace
}  // namespace tests::ws
