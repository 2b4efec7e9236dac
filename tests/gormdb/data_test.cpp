// The data operations on both servers: reads with filters, paging, counts and
// grouping; writes by id, key and filter; repairs of missing storage; saves
// that create it; transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "service/json/json.h"
#include "service/json/time_value.h"
#include "service/util/timex/timex.h"
#include "tests/gormdb/helpers.h"

namespace gormdb_test {
namespace {

using service::context::Background;
using service::json::Value;
using Clock = std::chrono::system_clock;

// Checks the record-level operations of the client, in which filters, paging and grouping come as
// JSON options instead of SQL. Many tests start from Filled, which saves 30 rows whose values all
// follow from the row number, so that expected results can be worked out by hand. Option turns
// JSON text into a query, a call on db_ runs it, and rows come back as typed records or as
// free-form Value objects. Other tests start from a project without storage and look at the error
// codes, or at the tables created on the way.
struct Reading {
  std::string ID;
  std::string Device;
  double Temp = 0;
  std::int64_t Count = 0;
  bool On = false;
  // Left at the epoch it counts as unset: an insert fills in the current time, and a replace keeps
  // the stored one.
  Clock::time_point CreateTime;
  Value Data;
  static constexpr auto SqlFields() {
    // Two of these names work only as quoted identifiers: on is a reserved word, and PostgreSQL
    // folds createTime to lower case when it is not quoted.
    return std::make_tuple(SQL_FIELD(Reading, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(Reading, Device, "column:device;size:32"),
                           SQL_FIELD(Reading, Temp, "column:temp"), SQL_FIELD(Reading, Count, "column:count"),
                           SQL_FIELD(Reading, On, "column:on"),
                           SQL_FIELD(Reading, CreateTime, "column:createTime;autoCreateTime"),
                           SQL_FIELD(Reading, Data, "column:data"));
  }
};

// The same table a release later: one more column.
struct ReadingV2 {
  std::string ID;
  std::string Device;
  // The only column Reading lacks. This record in turn leaves out temp, count and others, so it
  // does not describe the whole table.
  std::string Note;
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(ReadingV2, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(ReadingV2, Device, "column:device;size:32"),
                           SQL_FIELD(ReadingV2, Note, "column:note;size:64"));
  }
};

// Rebuilt from the offset to the epoch, because CreateTime needs the system clock's own time point
// type.
Clock::time_point At(int month, int day, int hour = 8) {
  return Clock::time_point(service::util::timex::Date(2024, month, day, hour, 0, 0).time_since_epoch());
}

std::vector<std::string> Ids(const std::vector<Reading>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Keys missing from the text keep QueryOption's defaults, so {} stands for a query without
// condition, page or order.
gormdb::QueryOption Option(const std::string& text) {
  gormdb::QueryOption q;
  service::json::Unmarshal(text, q);
  return q;
}

class Data : public OnServer {
 protected:
  // The zone is fixed before the base class sets up, since time texts are matched by local time;
  // tzset makes the C library take the new value. Expected dates then do not depend on the
  // machine.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    OnServer::SetUp();
  }
  // A project whose table "r" holds 30 readings: ids r00..r29, devices d0..d2,
  // temp and count the number, on for odd numbers, ten a month from January.
  std::string Filled() {
    const std::string p = Project("data");
    std::vector<Reading> rows;
    for (int i = 0; i < 30; ++i) {
      Reading r;
      // Padding to two digits makes text order equal number order, which the sorted id lists and
      // the patterns on id rely on.
      r.ID = (i < 10 ? "r0" : "r") + std::to_string(i);
      r.Device = "d" + std::to_string(i % 3);
      r.Temp = i + 0.5;
      r.Count = i;
      r.On = i % 2 == 1;
      // The tens choose the month and the units the day: row 17 is created on At(2, 8), 8 February
      // at 08:00.
      r.CreateTime = At(1 + i / 10, 1 + i % 10);
      // level runs through 0 to 3 and kind changes at row 15, so row 14 holds level 2 and kind
      // low.
      r.Data = Value{{"level", i % 4}, {"kind", i < 15 ? "low" : "high"}};
      rows.push_back(r);
    }
    // Save also creates the project's storage and the table. ASSERT_EQ cannot be used here,
    // because it returns without a value and this function returns a string.
    EXPECT_EQ(db_->Save(ctx_, p, "r", rows), 30);
    return p;
  }
  // Sorts the ids, because rows may arrive in any order when the option names none; expected lists
  // can then be written in id order.
  std::vector<std::string> Find(const std::string& p, const std::string& option) {
    std::vector<Reading> rows;
    db_->FindFilter(ctx_, p, "r", Option(option), rows);
    auto ids = Ids(rows);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // True for the mariadb parameter, as that server's dialect is named mysql.
  bool Mysql() const { return db_->DB().Dialector() == "mysql"; }

  const service::context::Context ctx_ = Background();
};

TEST_P(Data, RecordsAndRowsReadBackWithTheirKinds) {
  const std::string p = Filled();
  Reading one;
  db_->FindByID(ctx_, p, "r", "r07", one);
  EXPECT_EQ(one.ID, "r07");
  EXPECT_EQ(one.Device, "d1");
  EXPECT_EQ(one.Temp, 7.5);
  EXPECT_EQ(one.Count, 7);
  EXPECT_TRUE(one.On);
  EXPECT_EQ(one.CreateTime, At(1, 8));
  EXPECT_EQ(one.Data, (Value{{"kind", "low"}, {"level", 3.0}}));

  // A plain object has no field list to say what each column is, so the kinds must come from the
  // server's answer; on still has to be a boolean, not a 1.
  Value row = Value::object();
  db_->Find(ctx_, p, "r", "r07", row);
  EXPECT_EQ(row["count"], 7);
  EXPECT_EQ(row["temp"], 7.5);
  EXPECT_EQ(row["on"], true);
  EXPECT_EQ(service::json::GetTimeValue(row["createTime"]),
            std::chrono::time_point_cast<std::chrono::microseconds>(At(1, 8)));
  if (!Mysql()) {  // MariaDB's JSON is text
    EXPECT_EQ(row["data"], (Value{{"kind", "low"}, {"level", 3.0}}));
  }

  // No row is no error: a record stays as it was, a list comes back empty.
  Reading untouched;
  untouched.ID = "keep";
  db_->Find(ctx_, p, "r", "none", untouched);
  EXPECT_EQ(untouched.ID, "keep");
  // Starts with one element, so that a list that was emptied can be told from one that was not
  // touched.
  std::vector<Value> none{Value::object()};
  db_->Find(ctx_, p, "r", "none", none);
  EXPECT_TRUE(none.empty());
}

TEST_P(Data, PagingAndCounts) {
  const std::string p = Filled();
  std::vector<Reading> rows;
  // In descending order the skip passes counts 29 to 10, so the page holds 9 down to 5. The result
  // is 0 because no count was asked for.
  EXPECT_EQ(db_->FindMany(ctx_, p, "r", Option(R"({"skip":20,"limit":5,"sorts":[{"count":-1}]})"), rows), 0);
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{"r09", "r08", "r07", "r06", "r05"}));
  EXPECT_EQ(db_->FindMany(ctx_, p, "r", Option(R"({"skip":20,"sort":{"count":1}})"), rows), 0);
  EXPECT_EQ(rows.size(), 30u);  // a skip without a limit skips nothing
  // The count covers all 15 odd rows, while the limit cuts only the list, to 10.
  EXPECT_EQ(db_->FindMany(ctx_, p, "r", Option(R"({"limit":10,"withCount":true,"filter":{"on":true}})"), rows), 15);
  EXPECT_EQ(rows.size(), 10u);
  // The single element must survive, which shows that withoutBody counts without writing to the
  // list.
  std::vector<Reading> untouched(1);
  EXPECT_EQ(db_->FindMany(ctx_, p, "r", Option(R"({"withoutBody":true,"filter":{"device":"d0"}})"), untouched), 10);
  EXPECT_EQ(untouched.size(), 1u);
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"count":{"$gte":25}}})")), 5);
  EXPECT_EQ(db_->Count(ctx_, p, "r", Option("{}"), gormdb::ModelOf(Reading{})), 30);
  // A projection keeps the record's columns only.
  std::vector<Reading> projected;
  // nope is dropped as it is no column of Reading. id is used by the filter but not projected, so
  // the record's ID stays empty.
  db_->FindMany(ctx_, p, "r", Option(R"({"project":{"device":1,"nope":1},"filter":{"id":"r01"}})"), projected);
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].Device, "d1");
  EXPECT_EQ(projected[0].ID, "");
  std::vector<Value> distinct;
  db_->FindMany(ctx_, p, "r", Option(R"({"distinct":{"device":1}})"), distinct);
  EXPECT_EQ(distinct.size(), 3u);
}

TEST_P(Data, FiltersSelectTheExpectedRows) {
  const std::string p = Filled();
  using V = std::vector<std::string>;
  // The repeated 2 must not return r02 twice.
  EXPECT_EQ(Find(p, R"({"filter":{"count":{"$in":[1,2,2,28]}}})"), (V{"r01", "r02", "r28"}));
  // Two keys inside one branch are joined by AND: d2 holds rows with i % 3 == 2, and those above
  // 25 are 26 and 29. The other branch adds r03.
  EXPECT_EQ(Find(p, R"({"filter":{"$or":[{"count":3},{"device":"d2","count":{"$gt":25}}]}})"), (V{"r03", "r26", "r29"}));
  // $not negates the range as a whole: of rows 20 to 29, those outside 21 to 28 are 20 and 29.
  // Negating each bound and joining them by AND would match nothing.
  EXPECT_EQ(Find(p, R"({"filter":{"id":{"$regex":"^r2"},"count":{"$not":{"$gte":21,"$lt":29}}}})"), (V{"r20", "r29"}));
  EXPECT_EQ(Find(p, R"({"filter":{"id":{"$regex":"9$"},"on":true}})"), (V{"r09", "r19", "r29"}));
  // The dotted name reaches into the JSON column: i % 4 == 3 below 12 gives 3, 7 and 11.
  EXPECT_EQ(Find(p, R"({"filter":{"data.level":3,"count":{"$lt":12}}})"), (V{"r03", "r07", "r11"}));
  EXPECT_EQ(Find(p, R"({"filter":{"$and":[{"count":{"$nin":[0,1]}},{"count":{"$lte":3}}],"data":{"$exists":true}}})"),
            (V{"r02", "r03"}));
  if (!Mysql()) {  // MariaDB's JSON_EXTRACT keeps the quotes of a text
    EXPECT_EQ(Find(p, R"({"filter":{"data.kind":["high"],"count":{"$lt":17}}})"), (V{"r15", "r16"}));
  }
  // Times: time values and texts both select by the local time.
  gormdb::QueryOption q;
  // The lower bound is exactly the time of r18, so $gte must include it. The upper bound is
  // midnight on 2 March, which keeps r20 of 1 March and leaves out r21, created at 08:00 on the
  // 2nd.
  q.Filter = Value{{"createTime",
                    {{"$gte", service::json::TimeValue(std::chrono::time_point_cast<std::chrono::microseconds>(At(2, 9)))},
                     {"$lt", "2024-03-02 00:00:00"}}}};
  std::vector<Reading> rows;
  db_->FindFilter(ctx_, p, "r", q, rows);
  auto ids = Ids(rows);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (V{"r18", "r19", "r20"}));
}

TEST_P(Data, GroupingByDate) {
  const std::string p = Filled();
  std::vector<Value> months;
  db_->FindFilter(ctx_, p, "r",
                  Option(R"({"groupBy":{"month":{"$dateToString":{"format":"%Y-%m","date":"$createTime"}}},
                             "groupFields":{"n":{"$sum":1},"hot":{"$max":"$temp"}},"filter":{"count":{"$gte":5}}})"),
                  months);
  // Counts from 5 leave five rows in January and ten in each later month, hence n is 5 in the
  // first group. The hottest March row is 29, with temp 29.5. The option names no order, so the
  // positions below rely on groups arriving by month.
  ASSERT_EQ(months.size(), 3u);
  EXPECT_EQ(months[0]["month"], "2024-01");
  EXPECT_EQ(months[0]["n"], 5.0);
  EXPECT_EQ(months[2]["month"], "2024-03");
  EXPECT_EQ(months[2]["hot"], 29.5);

  std::vector<Value> days;
  const auto count = db_->FindFilterTable(
      ctx_, p, "r",
      Option(R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}},
                 "groupFields":{"n":{"$sum":1}},"filter":{"device":"d0"},"withCount":true,"sorts":[{"day":1}]})"),
      days, {});
  EXPECT_EQ(count, 10);  // the groups are counted
  // The d0 rows are 0, 3, 6 up to 27, which fall on ten different dates, so each group holds one
  // row.
  ASSERT_EQ(days.size(), 10u);
  EXPECT_EQ(days[0]["day"], "2024-01-01");
  EXPECT_EQ(days[0]["n"], 1.0);
}

// Calls that address one row by id or key report a missing resource, while calls by filter treat
// the absent project as zero rows.
TEST_P(Data, MissingProjectIsAMissingResourceByIdAndNothingByFilter) {
  const std::string p = Project("none");
  Reading r;
  try {
    db_->FindByID(ctx_, p, "r", "x", r);
    ADD_FAILURE() << "FindByID succeeded";
  } catch (const service::errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100030002);
    EXPECT_EQ(e.Message, "资源不存在");
    ASSERT_NE(e.ERR, nullptr);
    EXPECT_NE(std::string(e.what()), "") << "the server's error is the cause";
  }
  std::vector<Reading> rows;
  EXPECT_EQ(db_->FindFilter(ctx_, p, "r", Option(R"({"withCount":true})"), rows), 0);
  EXPECT_EQ(db_->Count(ctx_, p, "r", Option("{}"), gormdb::ModelOf(Reading{})), 0);
  EXPECT_EQ(db_->UpdateFilter(ctx_, p, "r", Option(R"({"filter":{"id":"x"}})"), Value{{"device", "y"}}), 0);
  EXPECT_EQ(CodeOf([&] { db_->UpdateByID(ctx_, p, "r", "x", Value{{"device", "y"}}); }), 100030002);
  EXPECT_EQ(CodeOf([&] { db_->ReplaceModel(ctx_, p, "r", r); }), 100030002);
}

// One long sequence on one project: the counts near the end depend on earlier steps, so steps
// cannot be moved or removed without working the numbers out again.
TEST_P(Data, UpdatesAndReplaces) {
  const std::string p = Filled();
  Reading r;
  r.Device = "dx";  // only non-zero members are set
  EXPECT_EQ(db_->Update(ctx_, p, "r", "r01", r), 1);
  db_->Find(ctx_, p, "r", "r01", r);
  EXPECT_EQ(r.Device, "dx");
  EXPECT_EQ(r.Count, 1);
  // A map sets exactly the keys it holds, so here null does clear data, where an empty member of a
  // record would be skipped.
  EXPECT_EQ(db_->UpdateByID(ctx_, p, "r", "r01", Value{{"count", 100}, {"data", nullptr}}), 1);
  db_->Find(ctx_, p, "r", "r01", r);
  EXPECT_EQ(r.Count, 100);
  EXPECT_TRUE(r.Data.is_null());

  Reading keyed;
  keyed.ID = "r02";
  keyed.Count = 200;
  EXPECT_EQ(db_->UpdateModel(ctx_, p, "r", keyed), 1);
  // r02 is still among the ten: the keyed update before left out its empty Device, so the row kept
  // d2.
  EXPECT_EQ(db_->UpdateMany(ctx_, p, "r", Option(R"({"filter":{"device":"d2"}})"), Value{{"temp", -1.0}}), 10);
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"temp":-1}})")), 10);

  // Writes without conditions are refused, malformed write filters too.
  EXPECT_EQ(CodeOf([&] { db_->UpdateMany(ctx_, p, "r", Option("{}"), Value{{"count", 0}}); }), 100030001);
  EXPECT_EQ(CodeOf([&] { db_->DeleteFilter(ctx_, p, "r", Option("{}")); }), 100030001);
  EXPECT_EQ(CodeOf([&] { db_->UpdateOne(ctx_, p, "r", Reading{}); }), 100030001);
  // A text where $in needs a list is an error, as is an empty $or below. Dropping such a condition
  // instead would widen the write to every row.
  EXPECT_EQ(CodeOf([&] { db_->DeleteFilter(ctx_, p, "r", Option(R"({"filter":{"id":{"$in":"r03"}}})")); }), 400);
  EXPECT_EQ(CodeOf([&] { db_->UpdateFilter(ctx_, p, "r", Option(R"({"filter":{"$or":[]}})"), Value{{"count", 0}}); }),
            400);
  // Only r00 has count 0; had one of the refused updates run without its condition, all 30 rows
  // would match.
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"count":0}})")), 1);

  // Replace writes every column (a zero automatic time keeps the stored
  // one); no matching row inserts.
  Reading whole;
  whole.ID = "r03";
  whole.Device = "dz";
  EXPECT_GE(db_->ReplaceByID(ctx_, p, "r", "r03", whole), 1);
  db_->Find(ctx_, p, "r", "r03", r);
  EXPECT_EQ(r.Device, "dz");
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.On);
  // Row 3 was created on At(1, 4), and whole carries no time of its own.
  EXPECT_EQ(r.CreateTime, At(1, 4));
  whole.ID = "n1";
  EXPECT_GE(db_->ReplaceOne(ctx_, p, "r", whole), 1);
  // Zero is allowed because MySQL may report no affected row when an update changes nothing.
  EXPECT_GE(db_->ReplaceOne(ctx_, p, "r", whole), 0);  // unchanged: no failure on its own key
  whole.ID = "n2";
  EXPECT_GE(db_->Replace(ctx_, p, "r", "n2", whole), 1);
  whole.Count = 7;
  // r03, n1 and n2 all have device dz, but the record's own key decides: n2 gets count 7, while
  // r03 still has 0 in the check at the end.
  EXPECT_GE(db_->ReplaceFilter(ctx_, p, "r", Option(R"({"filter":{"device":"dz"}})"), whole), 1);
  db_->Find(ctx_, p, "r", "n2", r);
  EXPECT_EQ(r.Count, 7);
  std::vector<Reading> list(2);
  list[0].ID = "n1";
  list[0].Count = 11;
  list[1].ID = "n3";
  // n1 exists and is overwritten, n3 is new. With n2 that makes 33 rows, the 30 from Filled and
  // three more.
  EXPECT_GE(db_->ReplaceMany(ctx_, p, "r", Option("{}"), list), 2);
  db_->Find(ctx_, p, "r", "n1", r);
  EXPECT_EQ(r.Count, 11);
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option("{}")), 33);

  db_->DeleteByID(ctx_, p, "r", "n3");
  EXPECT_EQ(db_->DeleteFilter(ctx_, p, "r", Option(R"({"filter":{"id":{"$regex":"^n"}}})")), 2);
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option("{}")), 30);

  std::vector<Reading> where;
  // GetField supplies the column as it can stand in SQL text for this server; the value itself is
  // bound.
  db_->FindWhere(ctx_, p, "r", where, db_->GetField("count") + " < ?", {Value(2)});
  EXPECT_EQ(Ids(where).size(), 2u);  // r00, and r03 replaced with count 0
  // d0 had ten rows, and r03 moved to dz, which leaves nine.
  EXPECT_EQ(db_->CountWhere(ctx_, p, "r", db_->GetField("device") + " = ?", {Value("d0")}), 9);
}

// A text with a NUL in the middle: MariaDB keeps it whole; a PostgreSQL
// text cannot hold a NUL, so the write is refused rather than cut.
TEST_P(Data, ATextWithANulIsKeptWholeOrRefused) {
  const std::string p = Filled();
  // The length is given because a string built from a plain literal would end at the NUL.
  const std::string nul("/a\0b", 4);
  std::string text;
  const int code = CodeOf([&] { db_->UpdateByID(ctx_, p, "r", "r01", Value{{"device", nul}}); }, &text);
  Reading r;
  db_->Find(ctx_, p, "r", "r01", r);
  if (Mysql()) {
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(r.Device, nul);
    EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"device":"/a\u0000b"}})")), 1);
  } else {
    EXPECT_NE(code, 0) << "the write was taken";
    EXPECT_NE(text.find("0x00"), std::string::npos) << text;
    EXPECT_EQ(r.Device, "d1") << "the record changed";
  }
}

struct Blob {
  std::string ID;
  // A byte vector and not a string, since the cases below include a NUL and bytes that are no
  // UTF-8, which a PostgreSQL text column refuses.
  std::vector<std::uint8_t> Body;
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Blob, ID, "column:id;primaryKey;size:36"), SQL_FIELD(Blob, Body, "column:body"));
  }
};

// Bytes read back as they were written, whatever they look like as text:
// an escape of the server's text form, a NUL, bytes that are no UTF-8.
TEST_P(Data, BytesReadBackAsWritten) {
  const std::string p = Project("bytes");
  // PostgreSQL writes bytes as \x and hex digits, so the four characters \x41 must not come back
  // as the single byte A, nor \x alone as nothing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"escape", "\\x41"},       {"escaped-backslash", "a\\\\b"}, {"nul", std::string("a\0b", 3)},
      {"not-utf8", "\xff\xfe\x80"}, {"hex-text", "\\x"},            {"one", "A"},
  };
  std::vector<Blob> rows;
  for (const auto& [id, body] : cases) rows.push_back(Blob{id, std::vector<std::uint8_t>(body.begin(), body.end())});
  std::string text;
  EXPECT_EQ(CodeOf([&] { db_->Save(ctx_, p, "b", rows); }, &text), 0) << text;
  for (const auto& [id, body] : cases) {
    Blob back;
    db_->FindByID(ctx_, p, "b", id, back);
    EXPECT_EQ(std::string(back.Body.begin(), back.Body.end()), body) << id;
  }
  // A row written again, and found by its bytes.
  Blob changed{"one", {'\\', 'x', '4', '2'}};
  EXPECT_EQ(CodeOf([&] { db_->UpdateByID(ctx_, p, "b", "one", changed); }, &text), 0) << text;
  std::vector<Blob> found;
  // Bound as binary, so the four characters \x42 are compared as they are and not read as the
  // escape for B.
  db_->FindWhere(ctx_, p, "b", found, db_->GetField("body") + " = ?",
                 {Value::binary(std::vector<std::uint8_t>(changed.Body))});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, "one");
}

TEST_P(Data, UpdateByIdAddsAMissingColumnAndRunsAgain) {
  const std::string p = Filled();
  ReadingV2 v2;
  v2.Note = "added";
  // The first attempt fails because note is missing; the column is then added from the record's
  // fields, and the repeated update reports its one row. The row comes from the id argument, as
  // v2.ID is empty.
  EXPECT_EQ(db_->UpdateByID(ctx_, p, "r", "r04", v2), 1);
  Value row = Value::object();
  db_->Find(ctx_, p, "r", "r04", row);
  EXPECT_EQ(row["note"], "added");
  // A map never changes the table: the second run fails like the first.
  EXPECT_EQ(CodeOf([&] { db_->UpdateByID(ctx_, p, "r", "r04", Value{{"zzz", 1}}); }), 100030007);
}

TEST_P(Data, SaveCreatesTheStorage) {
  const std::string p = Project("save");
  Reading r;
  r.ID = "a";
  r.Device = "d";
  // Neither the project's storage nor the table exists yet, so this one call creates both and then
  // inserts.
  EXPECT_EQ(db_->Save(ctx_, p, "fresh", r), 1);
  Reading back;
  db_->FindByID(ctx_, p, "fresh", "a", back);
  EXPECT_EQ(back.Device, "d");
  EXPECT_GT(back.CreateTime.time_since_epoch().count(), 0) << "an automatic time is filled on insert";
  // A second table in the same project, then a record with one column more.
  EXPECT_EQ(db_->Save(ctx_, p, "other", r), 1);
  ReadingV2 v2;
  v2.ID = "b";
  v2.Note = "n";
  // fresh was made from Reading and has no note, so Save must add the column before the insert can
  // succeed.
  EXPECT_EQ(db_->Save(ctx_, p, "fresh", v2), 1);
  Value row = Value::object();
  db_->Find(ctx_, p, "fresh", "b", row);
  EXPECT_EQ(row["note"], "n");
}

TEST_P(Data, TransactionCommitsOrRollsBack) {
  const std::string p = Filled();
  // The callback gets a client of the transaction with the same operations as db_; only calls made
  // through tx are committed or undone with it.
  db_->Transaction([&](gormdb::SimpleClient& tx) {
    EXPECT_EQ(tx.Update(ctx_, p, "r", "r05", Value{{"count", 500}}), 1);
    EXPECT_EQ(tx.Update(ctx_, p, "r", "r06", Value{{"count", 600}}), 1);
  });
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"count":{"$gte":500}}})")), 2);
  EXPECT_THROW(db_->Transaction([&](gormdb::SimpleClient& tx) {
    tx.Update(ctx_, p, "r", "r07", Value{{"count", 700}});
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option(R"({"filter":{"count":700}})")), 0);
  // The pool outlives the transaction's client.
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option("{}")), 30);
}

// Writes stay prepared on a MariaDB connection: the same text runs again
// after its table changed or went and came back.
TEST_P(Data, RepeatedWritesSurviveTableChanges) {
  gormdb::DBConfig one = Section(std::string(GetParam()) == "postgres" ? support::Postgres() : support::Mariadb());
  // A prepared statement belongs to one connection. With a single one, kept open between calls,
  // the repeated text must meet the statement prepared earlier; with more it could land on a fresh
  // connection.
  one.MaxOpenConns = 1;
  one.MaxIdleConns = 1;
  const auto db = gormdb::NewDB(one);
  const std::string p = Filled();
  const Value set{{"count", 1}};
  EXPECT_EQ(db->Update(ctx_, p, "r", "r05", set), 1);
  // The update does not name temp, yet the table it was prepared against has changed.
  db->DropColumn(p, "r", "temp");
  EXPECT_EQ(db->Update(ctx_, p, "r", "r05", Value{{"count", 2}}), 1);
  db->DropTable(p, "r");
  // An update with a map does not create the table again but reports it missing; the Save below
  // brings it back under the same name.
  EXPECT_EQ(CodeOf([&] { db->Update(ctx_, p, "r", "r05", set); }), 100030008);
  EXPECT_EQ(db->Save(ctx_, p, "r", Reading{"r05", "d", 1, 0, false, {}, nullptr}), 1);
  EXPECT_EQ(db->Update(ctx_, p, "r", "r05", set), 1);
}

TEST_P(Data, HostileProjectionKeyNamesNoColumn) {
  const std::string p = Filled();
  // Generic rows are needed here: with a record type, a projected key that is no column of it is
  // dropped before it reaches the server.
  std::vector<Value> rows;
  std::string text;
  EXPECT_EQ(CodeOf([&] {
              // One key holds PostgreSQL's identifier quote, the other MariaDB's. Quoted properly,
              // each whole key is just the name of a column that does not exist, hence the unknown
              // column code.
              db_->FindManyTable(ctx_, p, "r", Option(R"({"project":{"id\" FROM x; --":1,"id` FROM x; --":1}})"), rows,
                                 {});
            }, &text),
            100030007)
      << text;
  EXPECT_EQ(db_->FindCount(ctx_, p, "r", Option("{}")), 30);
}

// RepeatedWritesSurviveTableChanges compares the parameter with postgres only and takes any other
// value for MariaDB, so a new server needs a change there too.
INSTANTIATE_TEST_SUITE_P(Servers, Data, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
