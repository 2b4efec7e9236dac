// Every record kind through a real table made from its declaration, on
// PostgreSQL and MariaDB: a filled API form becomes a row, the row is stored
// and read back column by column, and both rows convert to the same form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "service/entitys/entitys.h"
#include "service/json/json.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/require.h"

namespace entitys_test {
namespace {

namespace entitys = service::entitys;
namespace gormdb = service::gormdb;
namespace json = service::json;
namespace timex = service::util::timex;
namespace support = tests::support;
using service::context::Background;

// Fixes the process time zone before the tests run, so that wall-clock times without a zone give
// the same instants on any machine. In POSIX notation the sign is reversed: CST-8 means eight
// hours ahead of UTC, so 10:20:30 local is 02:20:30 UTC.
class LocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    // The C library reads TZ into its own state here; setting the variable alone need not reach
    // conversions such as localtime_r.
    tzset();
  }
};
// The variable exists so that registration happens during static initialisation, before the tests
// are started. GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// Insert uses this trait to decide at compile time whether a member may be null or is bound as it
// stands.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Calls f once per column descriptor, left to right in the order of SqlFields. Select depends on
// that fixed order: it builds the column list in one pass and matches the values by position in a
// second.
template <class Row, class F>
void ForEachColumnOf(F&& f) {
  std::apply([&](const auto&... c) { (f(c), ...); }, Row::SqlFields());
}

std::string ColumnOf(std::string_view declaration) {
  // The declaration must begin with "column:", which is seven characters. For
  // "column:name;type:text" the semicolon is at 11, so four characters from 7 give "name". Without
  // a semicolon the length is huge and substr stops at the end of the text.
  const auto end = declaration.find(';');
  return std::string(declaration.substr(7, end - 7));  // after "column:"
}

// A stored time as the dialect takes it: PostgreSQL with its offset, MySQL
// as the wall-clock time of the local zone (datetime holds no zone).
std::string TimeParam(const std::string& dialect, const entitys::ZonedTime& t) {
  if (dialect == "postgres") return entitys::FormatRFC3339Nano(t);
  // With the zone set above, the instant 02:20:30 UTC becomes 10:20:30 here. ReadTime reverses
  // this step when the server returns a time without an offset.
  const timex::Civil c = timex::ToCivil(t.Instant, timex::Location::Local());
  char buf[40];
  // The fraction is cut to three digits by integer division, not rounded: 123456 microseconds are
  // written as .123.
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", static_cast<long long>(c.Year),
                static_cast<long long>(c.Month), static_cast<long long>(c.Day), static_cast<long long>(c.Hour),
                static_cast<long long>(c.Minute), static_cast<long long>(c.Second),
                static_cast<long long>(c.Microsecond / 1000));
  return buf;
}

// A time as the server writes it: "2024-05-01 02:20:30[.5][+00[:00]]".
entitys::ZonedTime ReadTime(const std::string& text) {
  std::string iso = text;
  // The date takes ten characters, so index 10 holds the space between date and time, which RFC
  // 3339 writes as T.
  iso[10] = 'T';
  // The search starts after "2024-05-01T02:20:30", which is 19 characters, so that the hyphens of
  // the date are not taken for the sign of an offset.
  const auto sign = iso.find_first_of("+-", 19);
  if (sign == std::string::npos) {
    // No zone: the local wall-clock time.
    const entitys::ZonedTime wall = entitys::ParseRFC3339(iso + "Z");
    // The added Z serves just to get the text parsed. Taking the result apart in UTC returns the
    // same digits, which are then put together again as a local time.
    const timex::Civil c = timex::ToCivil(wall.Instant, timex::Location::UTC());
    // The fraction is added separately because Date is given whole seconds here.
    const timex::Time t = timex::Date(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second) +
                          std::chrono::microseconds(c.Microsecond);
    return entitys::ZonedTime::Local(t);
  }
  // PostgreSQL shortens a whole-hour offset to "+00", three characters from the sign to the end,
  // while RFC 3339 needs the minutes too. "+05:30" has six and stays as it is.
  if (iso.size() - sign == 3) iso += ":00";
  return entitys::ParseRFC3339(iso);
}

// Runs each test once per server name. A test takes a project from NewProject, which creates a
// database that TearDown drops, and passes forms to Check, which drives Insert and Select on it.
class RoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A parameter other than "postgres" selects the MariaDB server, so "mysql" names the dialect
    // and not the product.
    const support::ServerLookup found =
        support::Lookup(std::string(GetParam()) == "postgres" ? &support::Postgres : &support::Mariadb);
    // The pointer is dereferenced on the next line, so the macro has to leave SetUp. GoogleTest
    // still calls TearDown after that; db_ is then null, but projects_ is empty and the loop does
    // not touch it.
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
    db_ = gormdb::NewDB(gormdb_test::Section(*found.info));
  }
  void TearDown() override {
    for (const std::string& p : projects_) {
      // Exceptions are caught per project, so one failed drop is reported and the remaining
      // databases are still dropped.
      try {
        db_->DropDB(p);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping " << p << ": " << e.what();
      }
    }
  }
  const std::string& Dialect() const { return db_->DB().Dialector(); }

  std::string NewProject() {
    // The name is recorded before the database is created, so TearDown also tries to drop one
    // whose creation failed halfway.
    projects_.push_back(gormdb_test::Unique("entitys"));
    db_->CreateDB(projects_.back());
    return projects_.back();
  }

  // The database fills these on creation; here the test does.
  template <class Row>
  static void FillCreationTimes(Row& row) {
    // Insert names every column and binds an explicit null for an empty member, so a required
    // creation time has to be present in the row beforehand.
    ForEachColumnOf<Row>([&](const auto& c) {
      using M = typename std::decay_t<decltype(c)>::Held;
      // The branch is chosen at compile time because the assignment below would not compile for
      // members of other types.
      if constexpr (std::is_same_v<M, std::optional<entitys::ZonedTime>>) {
        // A creation time that came with the form is kept; just the empty ones get the fixed
        // value.
        if (c.declaration.find("autoCreateTime") != std::string_view::npos && !(row.*(c.member))) {
          row.*(c.member) = entitys::ZonedTime::Local(timex::Date(2024, 1, 2, 3, 4, 5));
        }
      }
    });
  }

  template <class Row>
  void Insert(const std::string& project, const Row& row) {
    std::string columns, marks;
    std::vector<gormdb::Param> params;
    // Columns, marks and parameters grow in the same pass, so the nth question mark belongs to the
    // nth column and the nth value. For id and name the marks are "?,?" with two parameters.
    ForEachColumnOf<Row>([&](const auto& c) {
      using M = typename std::decay_t<decltype(c)>::Held;
      const M& v = row.*(c.member);
      if (!columns.empty()) {
        columns += ",";
        marks += ",";
      }
      columns += gormdb::QuoteIdentifier(Dialect(), ColumnOf(c.declaration));
      marks += "?";
      // A plain member has no empty state to test or dereference, so the optional handling must
      // not be compiled for it.
      if constexpr (IsOptional<M>::value) {
        if (!v) {
          params.emplace_back(nullptr);
        } else if constexpr (std::is_same_v<M, std::optional<entitys::ZonedTime>>) {
          // Times are bound as text in the form the dialect accepts; the other values are handed
          // over in their own type.
          params.emplace_back(TimeParam(Dialect(), *v));
        } else {
          params.emplace_back(*v);
        }
      } else {
        params.emplace_back(v);
      }
    });
    db_->DB().Exec(Background(),
                   "INSERT INTO " + gormdb::TableRef(Dialect(), project, row.TableName()) + " (" + columns +
                       ") VALUES (" + marks + ")",
                   params);
  }

  template <class Row>
  Row Select(const std::string& project, const std::string& id) {
    std::string columns;
    // Columns are named one by one instead of with a star, which ties the result positions to
    // SqlFields and not to the layout of the table.
    ForEachColumnOf<Row>([&](const auto& c) {
      if (!columns.empty()) columns += ",";
      columns += gormdb::QuoteIdentifier(Dialect(), ColumnOf(c.declaration));
    });
    const gormdb::Rows rows = db_->DB().Query(
        Background(), "SELECT " + columns + " FROM " + gormdb::TableRef(Dialect(), project, Row{}.TableName()) +
                          " WHERE " + gormdb::QuoteIdentifier(Dialect(), "id") + " = ?",
        {id});
    // An ASSERT macro cannot be used in a function that returns a value. A missing row is
    // therefore recorded as a failure, and the empty row returned below keeps the code from
    // indexing into nothing.
    EXPECT_EQ(rows.Values.size(), 1u);
    Row row{};
    if (rows.Values.empty()) return row;
    std::size_t i = 0;
    ForEachColumnOf<Row>([&](const auto& c) {
      using M = typename std::decay_t<decltype(c)>::Held;
      // The index advances before the null test below, so a null column still uses up its position
      // and the following columns stay aligned.
      const std::optional<std::string>& text = rows.Values[0][i++];
      M& out = row.*(c.member);
      if constexpr (std::is_same_v<M, std::string>) {
        // A plain string member cannot hold null, so null and the empty text both become an empty
        // string.
        out = text.value_or("");
      } else {
        // Leaves the lambda for this one column and not Select; the member stays empty, which is
        // how null is represented.
        if (!text) return;
        using V = typename M::value_type;
        if constexpr (std::is_same_v<V, std::string>) {
          out = *text;
        } else if constexpr (std::is_same_v<V, bool>) {
          // PostgreSQL writes a true value as "t" and MariaDB as "1". Text other than the three
          // listed is read as false.
          out = *text == "t" || *text == "1" || *text == "true";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out = std::stoll(*text);
        } else if constexpr (std::is_same_v<V, double>) {
          out = std::stod(*text);
        } else {
          // Whatever optional type is left is treated as a time. A row that gains an optional
          // member of a new type needs its own branch above.
          out = ReadTime(*text);
        }
      }
    });
    return row;
  }

  // The stored columns alone, times as instants (the server gives them in
  // its own zone).
  template <class Row>
  static Row Stored(const Row& row) {
    // Starting from a fresh row leaves members that are not columns at their defaults on both
    // sides of the comparison.
    Row out{};
    ForEachColumnOf<Row>([&](const auto& c) {
      using M = typename std::decay_t<decltype(c)>::Held;
      out.*(c.member) = row.*(c.member);
      if constexpr (std::is_same_v<M, std::optional<entitys::ZonedTime>>) {
        // 10:20:30+08:00 and 02:20:30+00:00 are the same instant with different offsets. Clearing
        // the offset lets them compare equal while a shifted instant still shows. The reference
        // matters, as the change must reach the copy in out.
        if (auto& t = out.*(c.member)) t->Offset = 0;
      }
    });
    return out;
  }

  // The form through its row, a table of the row's declaration, and back.
  template <class Form>
  void Check(Form in, const std::string& project) {
    auto row = in.ToEntity();
    using Row = decltype(row);
    // Must come before the insert and before want is taken, so that the filled times are both
    // stored and expected.
    FillCreationTimes(row);
    // The table is built from the row's own declaration under the row's table name, so two kinds
    // sharing a name cannot share a project.
    db_->CreateTable(Background(), project, row.TableName(), gormdb::ModelOf(row));
    Insert(project, row);
    const Row back = Select<Row>(project, row.ID);
    const Row want = Stored(row);
    const Row got = Stored(back);
    // Comparing the JSON text covers the members in one step and prints both rows when they
    // differ.
    EXPECT_EQ(json::Marshal(got), json::Marshal(want)) << row.TableName();
    Form a, b;
    // Both forms are made from rows, not compared with the input, so what ToEntity drops or
    // normalises is absent from both sides. The comparison is about what storage changed.
    a.FromEntity(&want);
    b.FromEntity(&got);
    EXPECT_EQ(json::Marshal(b), json::Marshal(a)) << row.TableName();
  }

  template <class Form>
  static Form FormOf(std::string_view text) {
    Form f;
    json::Unmarshal(text, f);
    return f;
  }

  // Stays null when SetUp finds no server, so code that runs after a skip must not use it.
  std::unique_ptr<gormdb::gormdb> db_;
  std::vector<std::string> projects_;
};

TEST_P(RoundTrip, EveryRecordKindKeepsItsColumns) {
  // One project serves all the kinds below except the last, whose table name is already taken.
  const std::string p = NewProject();
  // The sample mixes time forms (a space, a bare date, RFC 3339 with Z) with non-ASCII text,
  // markup characters, empty containers and a nested null, since each may take a different path
  // through conversion and storage.
  Check(FormOf<entitys::UserSchema>(R"({
    "id":"u1","name":"用户<1>","password":"pw","passwordSum":"sum","isSuper":false,"isShare":true,
    "tableSetting":[{"id":"t1","title":"表"}],"tableDataSetting":[{"table":{"id":"t1","title":"T"},
    "selectType":"all","selectRecord":[{"id":3,"name":"r"}],"query":{"a":1}}],"email":"e@x","type":"admin",
    "phone":"123","permission":["p1","p2"],"timeoutTimeUse":"2024-05-01 10:20:30","adminAccess":true,
    "pageSetting":{"k":[1,2.5,"x"]},"extra":{},"industry":"i","remark":"r","onlyNode":false,"expireUse":3600,
    "expires":-1,"dashboard":{"d":true},"startTime":{"s":1},"mainmenu":[{"m":1}],"warningFilter":[],
    "noOpTimeouttime":"2024-05-01T10:20:30Z","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":7},
    "custom":{"c":"&"},"settings":{"s":null},"tableFieldsSetting":{"f":1},"status":"ok","isFirstLogin":true,
    "allPermission":["a"],"sleepTimeouttime":"2024-05-01","examineObj":{"e":1},"highSetting":{"h":1},
    "oldPwdList":["o"],"submitTime":"2024-05-01 10:20:00","diff":"d","identity":false,"showCloseStatus":"s"})"),
        p);
  Check(FormOf<entitys::RoleSchema>(R"({"id":"r1","name":"角色","description":"d","permission":["p"],
    "dashboard":{"a":1},"disabled":false,"mainmenu":[],"isBlackList":true,"highSetting":{},"i18nProp":{"zh":"角"},
    "submitTime":"2024-05-01 10:20:30","examineType":"t","examineObj":{"o":[1]}})"),
        p);
  // Here selectRecord and query are null, whereas the user form above fills the same two keys.
  Check(FormOf<entitys::DeptSchema>(R"({"id":"d1","name":"部门","fullName":"f","parent":{"id":"d0","name":"n"},
    "dataSetting":[{"table":{"id":"t","title":"T"},"selectType":"s","selectRecord":null,"query":null}]})"),
        p);
  Check(FormOf<entitys::TableSchema>(R"({"id":"t1","title":"表","schema":{"properties":{"a":{"type":"string"}}},
    "permission":{},"creator":{"id":"u1"},"function":["f"],"catalog":{"id":"c1"},"defaultProperties":{"x":1},
    "order":2.5,"showField":"a","icon":"i","draft":{"d":1},"i18nProp":{"e":"t"},"languageType":{"l":1},
    "dataSource":{"get":"g","count":"c"},"activeview":{"v":1}})"),
        p);
  // The end time in 2999 lies far beyond 2038, where a signed 32-bit count of seconds ends.
  Check(FormOf<entitys::FlowSchema>(R"({"id":"f1","name":"流程","flow":{"n":[1]},"settings":{"table":{"id":"t"}},
    "type":"tableEvent","disable":false,"isDelete":false,"invalid":false,"notSaveLog":true,
    "createTime":"2024-05-01 10:20:30","modifyTime":"2024-05-02","startTime":"2024-05-01T00:00:00Z",
    "endTime":"2999-01-01 00:00:00","extra":{},"publishFlow":[{"p":1}],"status":"published","hasNoPublish":true,
    "i18nProp":{}})"),
        p);
  // 1e21 exceeds the largest signed 64-bit integer, about 9.2e18, so the value cannot pass through
  // one on its way to the column and back.
  Check(FormOf<entitys::SystemVariableSchema>(
            R"({"id":"v1","name":"变量","type":"number","uid":"V1","value":1e21,"catalog":{"id":"c1"},"i18nProp":{}})"),
        p);
  Check(FormOf<entitys::ProjectSchema>(R"({"id":"p1","name":"项目","user":{"id":"u1"},"industry":"i",
    "status":true,"remarks":"r","bgColor":"#fff","projectType":"t","planId":"pl","createTime":"2024-05-01 10:20:30",
    "default":false,"url":"ignored","collections":["c"],"hasSSO":true,"i18nProp":{"a":"b"}})"),
        p);
  // 9007199254740993 is 2 to the power 53 plus 1, which a double cannot hold: passing through one
  // would give ...992. The value shows whether the integer path stays exact.
  Check(FormOf<entitys::SiteSchema>(R"({"id":"s1","name":"站点","terminal":"pc","terminalType":"x",
    "terminalSize":{"w":1920},"dashboard":{"id":"d1"},"theme":{"id":"th1"},"routes":[{"r":"/"}],
    "homeRoute":{"h":"/"},"isDefault":true,"settings":{},"i18nProp":{"i":1},"minRefreshCycle":9007199254740993})"),
        p);
  Check(FormOf<entitys::ThemeSchema>(R"({"id":"th1","name":"主题","config":{"c":[1,2]},"themeType":"dark",
    "i18nProp":{}})"),
        p);
  // -1.25 has an exact binary form, so a difference after the round trip is not a rounding effect.
  Check(FormOf<entitys::CatalogSchema>(R"({"id":"c1","name":"目录","type":"t","user":{"id":"u1"},
    "parent":{"id":"c0"},"order":-1.25,"site":{"id":"s1"},"i18nProp":{"a":1}})"),
        p);
  Check(FormOf<entitys::DashboardSchema>(R"({"id":"db1","name":"画面","cover":"c","needPermission":"n",
    "remark":"r","draftStatus":"ds","draft":"dr","data":"payload","dashboardModel":"m","focus":true,
    "isDelete":false,"notShowCode":true,"site":{"id":"s1"},"user":{"id":"u1"},"tableData":{"id":12},
    "table":{"id":"t1"},"catalog":{"id":"c1"},"settings":{"s":1},"autosave":true,"applyStyle":"a",
    "resource":"res","i18nProp":{},"usePlace":{"u":1},"viewType":"v","minRefreshCycle":30})"),
        p);
  Check(FormOf<entitys::APIPermissionSchema>(R"({"id":"a1","url":"/core/x","method":"POST","content":"c",
    "user":{"id":"u1"},"time":"2024-05-01 10:20:30","remoteAddr":"127.0.0.1"})"),
        p);

  // The project-management user shares the table name "user": its own storage.
  Check(FormOf<entitys::QueltUserSchema>(R"({"id":"q1","name":"管理员","password":"pw","ak":"ak","sk":"sk",
    "type":2,"industry":"i","telephone":"t","company":"co","remarks":"r","createTime":"2024-05-01",
    "status":true,"privileges":[1,2],"tableFieldsSetting":{"f":1}})"),
        NewProject());
}

TEST_P(RoundTrip, DeclarationsMakeTheDocumentedColumnsAndIndexes) {
  // Comparing whole vectors pins the order and the number of columns as well as their names.
  EXPECT_EQ(db_->GetColumns(entitys::Flow{}),
            (std::vector<std::string>{"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid",
                                      "notSaveLog", "createTime", "modifyTime", "startTime", "endTime", "extra",
                                      "publishFlow", "status", "hasNoPublish", "i18nProp"}));
  const std::string p = NewProject();
  db_->CreateTable(Background(), p, "project", gormdb::ModelOf(entitys::Project{}));
  db_->CreateTable(Background(), p, "api_permission", gormdb::ModelOf(entitys::APIPermission{}));
  // The project is a schema in either catalogue. The MariaDB view has one row per indexed column,
  // so an index over two columns would appear twice without DISTINCT. The name filter keeps
  // primary keys and other indexes out of the result.
  const std::string sql =
      Dialect() == "postgres"
          ? "SELECT indexname FROM pg_indexes WHERE schemaname = ? AND indexname IN ('idx_name_user','idx_user','idx_time') ORDER BY indexname"
          : "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND index_name IN ('idx_name_user','idx_user','idx_time') ORDER BY index_name";
  const gormdb::Rows rows = db_->DB().Query(Background(), sql, {p});
  std::vector<std::string> names;
  for (const auto& r : rows.Values) names.push_back(r[0].value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_name_user", "idx_time", "idx_user"}));
  // A creation time is required: a row without one is refused.
  EXPECT_ANY_THROW(db_->DB().Exec(
      Background(), "INSERT INTO " + gormdb::TableRef(Dialect(), p, "api_permission") + " (" +
                        gormdb::QuoteIdentifier(Dialect(), "id") + ") VALUES (?)",
      {std::string("a1")}));
}

// The parameter also becomes the suffix of the test name, so a new value must consist of
// characters GoogleTest allows there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Servers, RoundTrip, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace entitys_test
