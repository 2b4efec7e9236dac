// The translation of query options into whole SQL texts with their bound
// values, per dialect, without a server.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "service/errors/response_error.h"
#include "service/gormdb/gormdb.h"
#include "service/json/json.h"
#include "service/json/time_value.h"
#include "service/util/timex/timex.h"

namespace service::gormdb {
namespace {

using json::Value;

// Fixes the local zone for the whole run, because the expected texts contain local midnights and
// the offset +08:00. tzset makes the C library take up the changed variable.
class Zone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object, so it is not deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// Renders the bound values so that their types stay visible: a text is quoted and a double is
// printed by std::to_string. The text '5' and the number 5.000000 therefore cannot be confused,
// which matters where Postgres compares JSON as text.
std::string Show(const std::vector<Param>& params) {
  std::string out = "[";
  for (const Param& p : params) {
    // The opening bracket is already in out, so a size above 1 means a value was written before
    // this one.
    if (out.size() > 1) out += ", ";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            out += "NULL";
          } else if constexpr (std::is_same_v<V, std::string>) {
            out += "'" + v + "'";
          } else if constexpr (std::is_same_v<V, Bytes>) {
            out += "bytes'" + v.Data + "'";
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            out += std::to_string(v);
          }
        },
        p);
  }
  return out + "]";
}

// Pairs the SQL text with its rendered values, so that one EXPECT_EQ checks both.
struct Sql {
  std::string text;
  std::string values;
  bool operator==(const Sql&) const = default;
};
// GoogleTest prints a mismatch through this operator.
std::ostream& operator<<(std::ostream& os, const Sql& s) { return os << s.text << " " << s.values; }

// A client with a dialect and no database.
std::unique_ptr<gormdb> Client(const std::string& dialect) {
  // The null database is enough because the tests only build SQL and never run it.
  return std::make_unique<gormdb>(Handle(dialect, nullptr, {}), 1000, DBConfig{});
}

// Translates a filter given as JSON text and returns its conditions. With strict set, a refused
// entry leaves this helper as an exception, not as an empty result.
Sql Where(const std::string& dialect, const std::string& filter, bool strict = false) {
  auto g = Client(dialect);
  Statement s = g->NewStatement(strict);
  QueryOption q;
  json::Unmarshal(filter, q.Filter);
  g->queryOptionFilter(s, q);
  return {s.Conditions(), Show(s.ConditionValues())};
}

// Takes a ready value for filters holding a json::TimeValue, which JSON text would deliver as a
// plain string.
Sql WhereValue(const std::string& dialect, Value filter) {
  auto g = Client(dialect);
  Statement s = g->NewStatement();
  QueryOption q;
  q.Filter = std::move(filter);
  g->queryOptionFilter(s, q);
  return {s.Conditions(), Show(s.ConditionValues())};
}

// One filter with the result expected from each dialect; the two differ in name quoting and in how
// a JSON path is bound.
struct Case {
  const char* filter;
  Sql mysql;
  Sql postgres;
};

// The filter object iterates its keys in sorted order, not in the order written, so "$eq" comes
// out ahead of "$gte" and "$lte" in the expected text. The lenient statement drops unusable
// entries, which is why some rows expect no condition at all.
TEST(Filter, OperatorTableOnBothDialects) {
  const Case cases[] = {
      {R"({"name":"abc"})", {"`name` = ?", "['abc']"}, {R"("name" = ?)", "['abc']"}},
      {R"({"name":null})", {"`name` IS NULL", "[]"}, {R"("name" IS NULL)", "[]"}},
      {R"({"name":{"$ne":null}})", {"`name` is not NULL", "[]"}, {R"("name" is not NULL)", "[]"}},
      {R"({"name":{"$ne":"x"}})", {"`name` != ?", "['x']"}, {R"("name" != ?)", "['x']"}},
      {R"({"age":{"$gt":1,"$lt":9}})", {"`age` > ? AND `age` < ?", "[1.000000, 9.000000]"},
       {R"("age" > ? AND "age" < ?)", "[1.000000, 9.000000]"}},
      {R"({"age":{"$gte":1,"$lte":9,"$eq":4}})", {"`age` = ? AND `age` >= ? AND `age` <= ?", "[4.000000, 1.000000, 9.000000]"},
       {R"("age" = ? AND "age" >= ? AND "age" <= ?)", "[4.000000, 1.000000, 9.000000]"}},
      {R"({"id":{"$in":[1,2,2,3]}})", {"`id` in (?,?,?)", "[1.000000, 2.000000, 3.000000]"},
       {R"("id" in (?,?,?))", "[1.000000, 2.000000, 3.000000]"}},
      {R"({"id":{"$nin":["a","a"]}})", {"`id` not in (?)", "['a']"}, {R"("id" not in (?))", "['a']"}},
      {R"({"id":{"$in":[]}})", {"`id` in (NULL)", "[]"}, {R"("id" in (NULL))", "[]"}},
      {R"({"id":{"$in":"x"}})", {"", "[]"}, {"", "[]"}},
      {R"({"id":[1,1,2]})", {"`id` in (?,?)", "[1.000000, 2.000000]"}, {R"("id" in (?,?))", "[1.000000, 2.000000]"}},
      {R"({"f":{"$exists":true}})", {"`f` is not null", "[]"}, {R"("f" is not null)", "[]"}},
      {R"({"f":{"$exists":false}})", {"`f` is null", "[]"}, {R"("f" is null)", "[]"}},
      {R"({"f":{"$exists":"yes"}})", {"", "[]"}, {"", "[]"}},
      {R"({"f":{"$size":3}})", {"`f` = ?", "[3.000000]"}, {R"("f" = ?)", "[3.000000]"}},
      {R"({"data.temp":5})", {"JSON_EXTRACT(`data`,?) = ?", "['$.temp', 5.000000]"},
       {R"(json_extract_path_text("data"::json,?) = ?)", "['temp', '5']"}},
      {R"({"data.a.b":{"$eq":"x"}})", {"JSON_EXTRACT(`data`,?) = ?", "['$.a.b', 'x']"},
       {R"(json_extract_path_text("data"::json,?,?) = ?)", "['a', 'b', 'x']"}},
      {R"({"data.on":true})", {"JSON_EXTRACT(`data`,?) = true", "['$.on']"},
       {R"(json_extract_path_text("data"::json,?) = ?)", "['on', 'true']"}},
      {R"({"data.temp":{"$gt":5}})", {"`data.temp` > ?", "[5.000000]"}, {R"("data.temp" > ?)", "[5.000000]"}},
      {R"({"data.kind":["a","b"],"n":1})",
       {"(JSON_EXTRACT(`data`,?) = ? OR JSON_EXTRACT(`data`,?) = ?) AND `n` = ?", "['$.kind', 'a', '$.kind', 'b', 1.000000]"},
       {R"((json_extract_path_text("data"::json,?) = ? OR json_extract_path_text("data"::json,?) = ?) AND "n" = ?)",
        "['kind', 'a', 'kind', 'b', 1.000000]"}},
      {R"({"$or":[{"a":1},{"b":2}],"c":3})", {"(`a` = ? OR `b` = ?) AND `c` = ?", "[1.000000, 2.000000, 3.000000]"},
       {R"(("a" = ? OR "b" = ?) AND "c" = ?)", "[1.000000, 2.000000, 3.000000]"}},
      {R"({"$or":[{"a":1,"b":2},{"c":3}]})", {"((`a` = ? AND `b` = ?) OR `c` = ?)", "[1.000000, 2.000000, 3.000000]"},
       {R"((("a" = ? AND "b" = ?) OR "c" = ?))", "[1.000000, 2.000000, 3.000000]"}},
      {R"({"$or":{"a":1,"b":2}})", {"(`a` = ? AND `b` = ?)", "[1.000000, 2.000000]"},
       {R"(("a" = ? AND "b" = ?))", "[1.000000, 2.000000]"}},
      {R"({"$or":[]})", {"", "[]"}, {"", "[]"}},
      {R"({"$or":"x"})", {"", "[]"}, {"", "[]"}},
      {R"({"$and":[{"a":{"$gt":1}},{"$or":[{"b":1},{"c":{"$lt":2}}]}]})",
       {"(`a` > ? AND (`b` = ? OR `c` < ?))", "[1.000000, 1.000000, 2.000000]"},
       {R"(("a" > ? AND ("b" = ? OR "c" < ?)))", "[1.000000, 1.000000, 2.000000]"}},
      {R"({"$and":{"a":[1,2]}})", {"`a` IN (?,?)", "[1.000000, 2.000000]"}, {R"("a" IN (?,?))", "[1.000000, 2.000000]"}},
      {R"({"v":{"$not":{"$gt":10}}})", {"`v` <= ?", "[10.000000]"}, {R"("v" <= ?)", "[10.000000]"}},
      {R"({"v":{"$not":{"$gte":1,"$lt":5}}})", {"(`v` < ? OR `v` >= ?)", "[1.000000, 5.000000]"},
       {R"(("v" < ? OR "v" >= ?))", "[1.000000, 5.000000]"}},
      {R"({"v":{"$not":{"$in":[1,1],"$regex":"^a"}}})", {"`v` not in (?,?) AND `v` not like ?", "[1.000000, 1.000000, 'a%']"},
       {R"("v" not in (?,?) AND "v" not like ?)", "[1.000000, 1.000000, 'a%']"}},
      {R"({"v":{"$not":[1,2]}})", {"`v` not in (?,?)", "[1.000000, 2.000000]"}, {R"("v" not in (?,?))", "[1.000000, 2.000000]"}},
      {R"({"v":{"$not":null}})", {"`v` is not NULL", "[]"}, {R"("v" is not NULL)", "[]"}},
      {R"({"v":{"$not":"x"}})", {"`v` != ?", "['x']"}, {R"("v" != ?)", "['x']"}},
      {R"({"a`b":1,"c\"d":2})", {"`a``b` = ? AND `c\"d` = ?", "[1.000000, 2.000000]"},
       {R"("a`b" = ? AND "c""d" = ?)", "[1.000000, 2.000000]"}},
  };
  for (const Case& c : cases) {
    // The filter is appended to the message because the loop would otherwise not tell which row
    // failed.
    EXPECT_EQ(Where("mysql", c.filter), c.mysql) << c.filter;
    EXPECT_EQ(Where("postgres", c.filter), c.postgres) << c.filter;
  }
}

TEST(Filter, LikePatterns) {
  // Only one anchor is honoured, the leading one first, so "^ab$" keeps its "$" as text. The
  // wildcards in "a_%" are bound as they stand.
  const std::pair<const char*, const char*> cases[] = {
      {"^ab", "['ab%']"}, {"ab$", "['%ab']"}, {"ab", "['%ab%']"}, {"^", "['^%']"}, {"^ab$", "['ab$%']"}, {"a_%", "['%a_%%']"},
  };
  for (const auto& [pattern, bound] : cases) {
    EXPECT_EQ(WhereValue("mysql", Value{{"name", {{"$regex", pattern}}}}), (Sql{"`name` like ?", bound})) << pattern;
  }
  // An empty pattern has no LIKE form, and on a lenient statement the entry vanishes. The same
  // filter is among the refused ones of the strict test.
  EXPECT_EQ(Where("mysql", R"({"name":{"$regex":""}})"), (Sql{"", "[]"}));
  // A number is printed before it is wrapped, hence "12" and not the 12.000000 of a bound double.
  EXPECT_EQ(Where("mysql", R"({"name":{"$regex":12}})"), (Sql{"`name` like ?", "['%12%']"}));
}

// With a time value, MySQL formats the column to whole seconds and compares texts, while Postgres
// compares the bare column with a text that carries the zone offset.
TEST(Filter, TimesCompareAsTheDialectFormatsThem) {
  const auto t1 = util::timex::Date(2024, 5, 15, 0, 0, 0);
  const auto t2 = util::timex::Date(2024, 5, 16, 0, 0, 0);
  const Value times{{"createTime", {{"$gte", json::TimeValue(t1)}, {"$lt", json::TimeValue(t2)}}}};
  EXPECT_EQ(WhereValue("mysql", times),
            (Sql{"DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') >= ? AND DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') < ?",
                 "['2024-05-15 00:00:00', '2024-05-16 00:00:00']"}));
  EXPECT_EQ(WhereValue("postgres", times), (Sql{R"("createTime" >= ? AND "createTime" < ?)",
                                                "['2024-05-15 00:00:00+08:00', '2024-05-16 00:00:00+08:00']"}));
  // The same moments as plain strings are no time values, so MySQL leaves the column unwrapped.
  const Value texts{{"createTime", {{"$gte", "2024-05-15 00:00:00"}, {"$lt", "2024-05-16 00:00:00"}}}};
  EXPECT_EQ(WhereValue("mysql", texts),
            (Sql{"`createTime` >= ? AND `createTime` < ?", "['2024-05-15 00:00:00', '2024-05-16 00:00:00']"}));
  // 250 microseconds must show as .000250, with leading zeros and six digits.
  EXPECT_EQ(WhereValue("postgres", Value{{"at", json::TimeValue(t1 + std::chrono::microseconds(250))}}),
            (Sql{R"("at" = ?)", "['2024-05-15 00:00:00.000250+08:00']"}));
}

// Relative times at time fields become bound ranges before the SQL is built;
// the same word at a key that is no time field stays a word.
TEST(Filter, RelativeTimesAtTimeFieldsBecomeRanges) {
  auto g = Client("mysql");
  // The clock stands at 10:20:30 so that the result can show the time of day being dropped: the
  // word for today becomes the range from midnight of the 15th up to, but excluding, midnight of
  // the 16th.
  g->SetClock(util::timex::FixedClock(util::timex::Date(2024, 5, 15, 10, 20, 30)));
  Statement s = g->NewStatement();
  QueryOption q;
  json::Unmarshal(R"({"createTime":"今天","name":"今天"})", q.Filter);
  g->queryOptionFilter(s, q);
  EXPECT_EQ((Sql{s.Conditions(), Show(s.ConditionValues())}),
            (Sql{"DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') >= ? AND DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') < ?"
                 " AND `name` = ?",
                 "['2024-05-15 00:00:00', '2024-05-16 00:00:00', '今天']"}));
}

// Each filter has an entry that yields no condition, and on a write that would widen the set of
// rows touched. Some also hold a valid part, such as {"$or":[{"a":1},3]} or the "$gt" beside "$eq"
// under "$not", to show that one good entry does not excuse a bad one.
TEST(Filter, WriteFiltersRefuseEntriesThatAddNothing) {
  const char* refused[] = {
      R"({"id":{"$in":"x"}})",        R"({"id":{"$nin":5}})",           R"({"n":{"$regex":""}})",
      R"({"f":{"$exists":"yes"}})",   R"({"$or":[]})",                  R"({"$or":"x"})",
      R"({"$and":[]})",               R"({"$or":[{"a":1},3]})",         R"({"$and":{}})",
      R"({"data.kind":[]})",          R"({"a":{}})",                    R"({"v":{"$not":{"$size":1}}})",
      R"({"v":{"$not":{"$gt":1,"$eq":2}}})", R"({"v":{"$not":{}}})",    R"({"v":{"$not":{"$in":3}}})",
  };
  for (const char* filter : refused) {
    try {
      Where("postgres", filter, true);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining filters
      // are still tried.
      ADD_FAILURE() << "not refused: " << filter;
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.Code, 400) << filter;
      EXPECT_EQ(e.StatusCode, 400) << filter;
      // The message is a general one and does not name the refused entry.
      EXPECT_EQ(e.Message, "请求发生错误") << filter;
    }
  }
  // An empty "$in" list is accepted on a strict statement because it does add a condition: id in
  // (NULL) is true for no row, so it narrows the write to nothing.
  EXPECT_EQ(Where("postgres", R"({"id":{"$in":[]},"n":{"$regex":"^a"}})", true),
            (Sql{R"("id" in (NULL) AND "n" like ?)", "['a%']"}));
}

TEST(Filter, JsonFilterPaths) {
  // Without a dot there is no path to build, and the name comes back without quotes.
  EXPECT_EQ(Client("postgres")->JsonFilter("data"), "data");
  EXPECT_EQ(Client("postgres")->JsonFilter("data.a.b"), R"(json_extract_path_text("data"::json,'a','b'))");
  EXPECT_EQ(Client("mysql")->JsonFilter("data.a.b"), R"(JSON_EXTRACT(`data`,'$."a"."b"'))");
  // The column and the key need different escapes: the column doubles its identifier quote, the
  // key doubles the single quote of the SQL text around it.
  EXPECT_EQ(Client("postgres")->JsonFilter("d\"x.it's"), R"(json_extract_path_text("d""x"::json,'it''s'))");
  EXPECT_EQ(Client("mysql")->JsonFilter("d`x.it's"), R"(JSON_EXTRACT(`d``x`,'$."it''s"'))");
  // An unknown dialect gives an empty text, not an error.
  EXPECT_EQ(Client("other")->JsonFilter("a.b"), "");
}

// --- whole reads -----------------------------------------------------------------

struct Reading {
  // The record type for the projection and sort tests. The columns come from SqlFields, so a key
  // has to match "id", "temp" or "createTime" to be kept.
  std::string ID;
  double Temp = 0;
  std::chrono::system_clock::time_point CreateTime;
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Reading, ID, "column:id;primaryKey"), SQL_FIELD(Reading, Temp, "column:temp"),
                           SQL_FIELD(Reading, CreateTime, "column:createTime"));
  }
};

// Runs an option through the steps of a read, conditions and grouping first and paging second, on
// one statement and one option. Both steps must share q, since the first one changes its
// projection and sort. The table flag picks the path for tables, here without column types.
Sql Select(const std::string& dialect, const std::string& option, bool table = false) {
  auto g = Client(dialect);
  QueryOption q;
  json::Unmarshal(option, q);
  Statement s = g->NewStatement();
  if (table) {
    g->queryOptionFilterTable(s, q, {});
  } else {
    g->QueryOptionScope(q)(s);
  }
  g->QueryPageScope(q)(s);
  return {s.SelectSQL("t"), Show(s.ConditionValues())};
}

TEST(Read, PagingAndOrder) {
  // A skip counts only together with a limit, and a negative number in either drops the whole
  // paging clause, while a limit of 0 is kept. A sort direction other than 1 or -1 drops its
  // column, as with "c". The entries of "sort" come first in name order, then those of "sorts" in
  // the order given.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"skip":20,"limit":10})", "SELECT * FROM t LIMIT 10 OFFSET 20"},
      {R"({"skip":20})", "SELECT * FROM t"},
      {R"({"limit":10})", "SELECT * FROM t LIMIT 10"},
      {R"({"limit":-1})", "SELECT * FROM t"},
      {R"({"skip":-1,"limit":10})", "SELECT * FROM t"},
      {R"({"limit":0,"skip":0})", "SELECT * FROM t LIMIT 0 OFFSET 0"},
      {R"({"sort":{"a":1,"b":-1,"c":2},"sorts":[{"z":-1},{"y":1}]})",
       "SELECT * FROM t ORDER BY `a` asc,`b` desc,`z` desc,`y` asc"},
      {R"({"sort":{"x`; DROP":1}})", "SELECT * FROM t ORDER BY `x``; DROP` asc"},
  };
  for (const auto& [option, sql] : cases) EXPECT_EQ(Select("mysql", option).text, sql) << option;
}

TEST(Read, ProjectionKeepsColumnsOfTheRecordTypeAndQuotesOtherKeys) {
  auto g = Client("postgres");
  // The value 0 on "id" shows that filterProject looks only at the keys: the entry is kept with
  // its value, and "nope" goes because the record has no such column.
  Value fields = {{"temp", 1}, {"nope", 1}, {"id", 0}};
  std::vector<Reading> typed;
  EXPECT_EQ(g->filterProject(ModelOf(typed), fields), (Value{{"id", 0}, {"temp", 1}}));
  // A generic JSON target has no columns to check against, so every key is kept but turned into a
  // quoted name, with the inner quote doubled.
  Value generic = {{"temp", 1}, {R"(id" FROM x; --)", 1}};
  EXPECT_EQ(g->filterProject(ModelOf(Value::array()), generic),
            (Value{{R"("id"" FROM x; --")", 1}, {R"("temp")", 1}}));
  // Sorting follows the same rule as the typed projection: an unknown column is dropped.
  std::map<std::string, std::int64_t> sort{{"temp", -1}, {"nope", 1}};
  EXPECT_EQ(g->filterSort(ModelOf(typed), sort), (std::map<std::string, std::int64_t>{{"temp", -1}}));

  // A hostile key left in the projection (a table read keeps it) is one identifier.
  EXPECT_EQ(Select("postgres", R"({"project":{"id\" FROM x; --":1,"temp":1}})", true).text,
            R"(SELECT "id"" FROM x; --","temp" FROM t)");
}

TEST(Read, GroupedFields) {
  // The requested projection "a" is missing from the result, as the grouped fields make up the
  // select list themselves. "$first" is expressed as min, and the items come in the order of their
  // names, not as written.
  EXPECT_EQ(Select("mysql", R"({"project":{"a":1},"groupFields":{"total":{"$sum":1},"t":{"$first":"$temp"}}})").text,
            R"(SELECT min(`temp`) AS "t",sum(1) AS "total" FROM t)");
  // The aggregate may sit one level deeper, under "$count". The unknown "$bad" beside it is
  // ignored, and a column is accepted with or without the leading "$".
  EXPECT_EQ(Select("postgres", R"({"groupFields":{"t":{"$first":"$temp"},"n":{"$count":{"$sum":"x","$bad":1}}}})").text,
            R"(SELECT min("temp") AS "t",sum("x") AS "n" FROM t)");
  // A field that is no object and an unknown aggregate are both left out without failing the read.
  // A quote inside the column or the alias is doubled.
  EXPECT_EQ(Select("postgres", R"({"groupFields":{"a\"b":{"$avg":"te\"mp"},"skip":3,"s":{"$median":"x"}}})").text,
            R"(SELECT avg("te""mp") AS "a""b" FROM t)");
}

TEST(Read, GroupingByDates) {
  // A date group is selected under its name and grouped by that name. Outside the table path it
  // also gets an ascending order when the option has no sort.
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"month":{"$dateToString":{"format":"%Y-%m","date":"$createTime"}}},
                                "groupFields":{"n":{"$sum":1}}})")
                .text,
            "SELECT DATE_FORMAT(`createTime`,'%Y-%m') AS `month`,sum(1) AS \"n\" FROM t GROUP BY `month` ORDER BY "
            "`month` asc");
  // The table path adds no order, which is the visible difference from the case above.
  EXPECT_EQ(Select("postgres", R"({"groupBy":{"month":{"$dateToString":{"format":"%Y-%m","date":"$createTime"}}}})", true)
                .text,
            R"(SELECT to_char("createTime"::DATE,'YYYY-MM') AS "month" FROM t GROUP BY "month")");
  // A sort in the option takes the place of the default order by group name.
  EXPECT_EQ(Select("postgres", R"({"groupBy":{"h":{"$hour":"$at"}},"sort":{"x":-1}})").text,
            R"(SELECT to_char("at",'HH24') AS "h" FROM t GROUP BY "h" ORDER BY "x" desc)");
  // The week format depends on the path: "%V" becomes "%u" for a table and "%U" in the next case.
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"d"}}}})", true).text,
            "SELECT DATE_FORMAT(`d`,'%Y-%u') AS `w` FROM t GROUP BY `w`");
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"d"}}}})").text,
            "SELECT DATE_FORMAT(`d`,'%Y-%U') AS `w` FROM t GROUP BY `w` ORDER BY `w` asc");
  // Skipped: an unknown format, a date part with a number, a date part on a table.
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"h":{"$dateToString":{"format":"%H","date":"d"}},"m":{"$month":3}}})").text,
            "SELECT * FROM t");
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"m":{"$month":"$d"}}})", true).text, "SELECT * FROM t");
  // Texts: a column, and the empty text that groups by the group name.
  EXPECT_EQ(Select("postgres", R"({"groupBy":{"dev":"$device","g":""}})").text,
            R"(SELECT "device" AS "dev","g" FROM t GROUP BY "device","g")");
}

TEST(Read, CountOfAGroupedReadCountsTheGroups) {
  auto g = Client("postgres");
  QueryOption q;
  json::Unmarshal(R"({"filter":{"a":1},"groupBy":{"dev":"$device"}})", q);
  Statement s = g->NewStatement();
  g->queryOptionFilter(s, q);
  g->queryOptionPage(s, q);
  // A count(*) placed directly on the grouped select would return one number per group. Wrapping
  // the select as a subquery gives a single number, the count of groups.
  EXPECT_EQ(s.CountSQL("t"),
            R"(SELECT count(*) FROM (SELECT "device" AS "dev" FROM t WHERE "a" = ? GROUP BY "device") AS groups_counted)");
}

TEST(QueryOption, JsonForm) {
  QueryOption q;
  // A default option must write no keys at all, which holds only while every member is left out
  // when empty.
  EXPECT_EQ(json::Marshal(q), "{}");
  json::Unmarshal(R"({"limit":5,"skip":1,"sort":{"a":-1},"filter":{"x":1},"withCount":true,"sorts":[{"b":1}]})", q);
  EXPECT_EQ(q.Limit, 5);
  EXPECT_EQ(q.Sort.at("a"), -1);
  // The keys come out in the order of JsonFields, so this comparison also fixes that order.
  EXPECT_EQ(json::Marshal(q), R"({"limit":5,"skip":1,"sort":{"a":-1},"filter":{"x":1},"withCount":true,"sorts":[{"b":1}]})");
}

// Random filters: never a crash, every name quoted, one value per "?".
TEST(Filter, FuzzedFiltersQuoteEveryName) {
  // The seed is constant and the sequence of mt19937 is set by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(20240515);
  // "$size" stands in for operators outside the table. "plain" is a marker that the top level
  // below replaces with a random name.
  const std::vector<std::string> ops = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$regex",
                                        "$exists", "$not", "$or", "$and", "$size", "plain"};
  // Holds the quotes of both dialects, the dot that leads to the JSON branches, and a "?" that
  // must not count as a placeholder when it sits inside a name.
  const std::string chars = "ab.`\"' ;-)($?%_";
  auto name = [&] {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += chars[rng() % chars.size()];
    return s;
  };
  // A std::function and not a plain lambda, because the generator calls itself.
  std::function<Value(int)> value = [&](int depth) -> Value {
    // Beyond depth 2 only cases 0 to 4 can be drawn, and these do not recurse, so nesting ends at
    // depth 3.
    switch (rng() % (depth > 2 ? 5 : 8)) {
      case 0: return name();
      case 1: return static_cast<double>(rng() % 100);
      case 2: return rng() % 2 == 0;
      case 3: return nullptr;
      case 4: return Value::array({name(), 1.0, name()});
      case 5: {
        Value m = Value::object();
        // Operators are drawn with repetition and a repeated one overwrites its entry, so the
        // object has one to three keys.
        for (int i = 0; i < 3; ++i) m[ops[rng() % ops.size()]] = value(depth + 1);
        return m;
      }
      // A list of objects is the shape that "$or" and "$and" expect, so this case reaches the
      // group code.
      case 6: return Value::array({Value{{name(), value(depth + 1)}}, Value{{name(), value(depth + 1)}}});
      default: return Value{{name(), value(depth + 1)}};
    }
  };
  // What is left of a condition once quoted names and the fixed format texts are taken out.
  const std::regex allowed(
      R"(^(\s|\(|\)|,|\?|=|!=|<|>|<=|>=|AND|OR|IN|IS|NULL|in|not|like|is|null|true|false|JSON_EXTRACT|)"
      R"(json_extract_path_text|::json|DATE_FORMAT|IDENT)*$)");
  // The text starts at the quote of the format and includes the closing bracket of DATE_FORMAT,
  // which the scan below puts back.
  const std::string kFormat = "'%Y-%m-%d %H:%i:%s')";
  for (int round = 0; round < 3000; ++round) {
    Value filter = Value::object();
    for (int i = 0; i < 3; ++i) {
      const std::string& op = ops[rng() % ops.size()];
      filter[op == "plain" ? name() : op] = value(0);
    }
    for (const char* dialect : {"mysql", "postgres"}) {
      for (bool strict : {false, true}) {
        auto g = Client(dialect);
        Statement s = g->NewStatement(strict);
        QueryOption q;
        // Each run gets its own copy, because the translation rewrites the filter in place and
        // would otherwise influence the next dialect.
        q.Filter = filter;
        try {
          g->queryOptionFilter(s, q);
        } catch (const errors::ResponseError& e) {
          // Only a strict statement may refuse. A lenient one has to drop what it cannot
          // translate.
          ASSERT_TRUE(strict) << filter.dump();
          ASSERT_EQ(e.Code, 400);
          continue;
        }
        const std::string text = s.Conditions();
        const char quote = std::string(dialect) == "mysql" ? '`' : '"';
        std::string rest;
        std::size_t marks = 0;
        // Reduces the SQL to its skeleton: each quoted name becomes IDENT and the date format is
        // removed. Anything of a random name that escaped its quotes would stay in rest and fail
        // the match against the allowed words.
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (text[i] == quote) {
            for (++i; i < text.size(); ++i) {
              if (text[i] != quote) continue;
              // A doubled quote is an escaped one and does not end the name, so `a``b` counts as a
              // single IDENT.
              if (i + 1 < text.size() && text[i + 1] == quote) {
                ++i;
                continue;
              }
              break;
            }
            // The inner loop stops at the closing quote; reaching the end of the text means there
            // was none.
            ASSERT_LT(i, text.size()) << "unterminated name in " << text;
            rest += "IDENT";
          } else if (text.compare(i, kFormat.size(), kFormat) == 0) {
            // One less than the length, since the loop header steps forward once more.
            i += kFormat.size() - 1;
            rest += ")";
          } else {
            // Only marks outside names are counted, as a name may itself contain "?".
            if (text[i] == '?') ++marks;
            rest += text[i];
          }
        }
        ASSERT_TRUE(std::regex_match(rest, allowed)) << text << "\nfrom " << filter.dump();
        // A list puts one "?" per element into the text, so the marks must equal the bound values.
        // An empty list is written as (NULL) and adds to neither side.
        ASSERT_EQ(marks, s.ConditionValues().size()) << text;
      }
    }
  }
}

}  // namespace
}  // namespace service::gormdb
