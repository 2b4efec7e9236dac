// The conversion rules of the records, their JSON forms and toString.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "service/entitys/entitys.h"
#include "service/entitys/table_function.h"
#include "service/errors/response_error.h"
#include "service/json/json.h"
#include "service/util/timex/layout.h"

namespace service::entitys {
namespace {

namespace timex = util::timex;

// The local zone of these tests: UTC+8 all year.
class LocalZone : public ::testing::Environment {
 public:
  // GoogleTest calls this after the static constants below are built and before the first test
  // runs. In a POSIX TZ text the sign is the reverse of the usual notation, so "CST-8" is eight
  // hours ahead of UTC. tzset makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};
// The constant exists for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// Numbers parsed from text become floats, so V("5") and json::Value(5) are different kinds of
// value. The system variable cases below depend on that difference.
json::Value V(std::string_view text) {
  json::Value v;
  json::Unmarshal(text, v);
  return v;
}

// Gives the message of a thrown std::exception. A call that succeeds gives "(no error)", so a
// missing failure shows up as a text mismatch; an exception of another type passes through and
// fails the test.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

timex::Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return timex::Date(y, mo, d, h, mi, s, timex::Location::UTC());
}

// JSON has no text for NaN, so a map or list that holds it parses and copies normally but fails
// when written. The tests plant it to reach the write errors of ToEntity.
const json::Value kNaN = json::Value(std::nan(""));
const std::string kNaNError = "json: unsupported value: NaN";
// The message is taken from the decoder itself, so the tests below check the prefixes added by the
// records without fixing the decoder's wording.
const std::string kEmptyInput = [] {
  return ErrorOf([] {
    json::Value v;
    json::Unmarshal("", v);
  });
}();

// ---- descriptors -------------------------------------------------------------

TEST(Descriptors, RowsDeriveTheirJsonAndStoredMembers) {
  EXPECT_EQ(json::Marshal(User{}), "{}");
  User u;
  u.ID = "u1";
  u.IsSuper = false;  // present, so written
  u.RolesIds = {"r1"};
  EXPECT_EQ(json::Marshal(u), R"({"id":"u1","isSuper":false,"rolesIds":["r1"]})");
  // User and QueltUser are separate record types over the same table name.
  EXPECT_EQ(User{}.TableName(), "user");
  EXPECT_EQ(QueltUser{}.TableName(), "user");
  EXPECT_EQ(APIPermission{}.TableName(), "api_permission");
  EXPECT_EQ(SystemVariable{}.TableName(), "system_variable");

  // Members kept beside the row are no columns.
  std::vector<std::string> columns;
  // The column name starts at offset 7 of the declaration and ends at the first ';'. Without a ';'
  // the length becomes huge and substr takes the rest of the text. The fold runs left to right, so
  // the names keep the order of the tuple, which the comparison below also checks.
  std::apply([&](const auto&... c) { (columns.emplace_back(c.declaration.substr(7, c.declaration.find(';') - 7)), ...); },
             entitys::Flow::SqlFields());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "flow", "settings", "type", "disable", "isDelete",
                                               "invalid", "notSaveLog", "createTime", "modifyTime", "startTime",
                                               "endTime", "extra", "publishFlow", "status", "hasNoPublish",
                                               "i18nProp"}));
  // Four of User's JSON members have no column. Adding a member to one list and not to the other
  // changes this difference and fails here.
  EXPECT_EQ(std::tuple_size_v<decltype(User::SqlFields())>, std::tuple_size_v<decltype(User::JsonFields())> - 4);
  // Index 4 is the fifth column. These checks run at compile time, so moving a column across that
  // position or changing its type can stop the build.
  static_assert(std::is_same_v<std::tuple_element_t<4, decltype(User::SqlFields())>::Member, bool>);
  static_assert(std::is_same_v<std::tuple_element_t<4, decltype(Role::SqlFields())>::Member, timex::Time>);
}

// A list has three inputs but two states: [] is present and empty, while null and a missing key
// both give none. The write rules further down treat the two states differently for some members.
TEST(Descriptors, ListsTellNoneFromEmpty) {
  UserSchema s;
  json::Unmarshal(R"({"permission":[],"roles":null})", s);
  EXPECT_FALSE(s.Permission.IsNull());
  EXPECT_TRUE(s.Permission.empty());
  EXPECT_TRUE(s.Roles.IsNull());
  EXPECT_TRUE(s.RolesIds.IsNull());
}

TEST(Descriptors, TimesKeepTheirZone) {
  EXPECT_EQ(FormatRFC3339(ZonedTime::UTC(Utc(2024, 3, 5, 6, 7, 9))), "2024-03-05T06:07:09Z");
  EXPECT_EQ(FormatRFC3339(ZonedTime::Local(Utc(2024, 3, 5, 6, 7, 9))), "2024-03-05T14:07:09+08:00");
  // The second member is the offset in seconds, here -19800. 06:07:09 UTC less 5:30 is 00:37:09,
  // and the instant itself does not change.
  EXPECT_EQ(FormatRFC3339(ZonedTime{Utc(2024, 3, 5, 6, 7, 9), -(5 * 3600 + 30 * 60)}), "2024-03-05T00:37:09-05:30");
  // 120000 microseconds are 0.12 s. The plain format drops the fraction, and the Nano format
  // writes it without trailing zeros.
  const ZonedTime fraction{Utc(2024, 3, 5, 6, 7, 9) + std::chrono::microseconds(120000), 0};
  EXPECT_EQ(FormatRFC3339(fraction), "2024-03-05T06:07:09Z");
  EXPECT_EQ(FormatRFC3339Nano(fraction), "2024-03-05T06:07:09.12Z");
  // 14:07:09.12 less eight hours is 06:07:09.12 UTC, the same instant as above; the parsed value
  // keeps the offset it was written with.
  EXPECT_EQ(ParseRFC3339("2024-03-05T14:07:09.12+08:00"), (ZonedTime{fraction.Instant, 8 * 3600}));
  EXPECT_THROW(ParseRFC3339("2024-03-05 14:07"), std::runtime_error);
  // The day is checked against the month instead of rolling over into March. 2024 is a leap year,
  // so the 29th on the next line is accepted.
  EXPECT_THROW(ParseRFC3339("2024-02-30T00:00:00Z"), std::runtime_error);
  EXPECT_EQ(ParseRFC3339("2024-02-29T00:00:00Z").Instant, Utc(2024, 2, 29, 0, 0, 0));
}

TEST(ToString, ScalarsHaveTexts) {
  EXPECT_EQ(toString(3.0), "3");
  EXPECT_EQ(toString(-2), "-2");
  EXPECT_EQ(toString(true), "true");
  // An 8-bit value is written as a number, not as the character with that code.
  EXPECT_EQ(toString(std::uint8_t{200}), "200");
  EXPECT_EQ(toString(12.0), "12");
  // Whole floats are written out in full with no exponent. The "number" column of a system
  // variable differs: there the same value is stored as 1e+21.
  EXPECT_EQ(toString(1e21), "1000000000000000000000");
  // The float is widened to double first, so the text shows the nearest float to 0.1 with a
  // double's digits.
  EXPECT_EQ(toString(0.1f), "0.10000000149011612");
  EXPECT_EQ(toString("abc"), "abc");
  // Lists, maps and null have no scalar text and give an empty one, so a caller cannot tell them
  // apart from an empty string.
  EXPECT_EQ(toString(V("[1]")), "");
  EXPECT_EQ(toString(V("{}")), "");
  EXPECT_EQ(toString(json::Value()), "");
  EXPECT_EQ(toString(V("7")), "7");
  EXPECT_EQ(toString(V("2.5")), "2.5");
  EXPECT_EQ(toString(V("\"r1\"")), "r1");
}

// ---- API permission and the shared rules -----------------------------------------

TEST(APIPermission, UserReducesToItsIdAndTimesParseLocally) {
  APIPermissionSchema s;
  s.ID = "a1";
  s.Url = "/x";
  // A user without an id is accepted and gives an empty UserID, the same result as no user at all
  // after the reset below.
  s.User = std::make_shared<UserSchema>();
  APIPermission row = s.ToEntity();
  EXPECT_EQ(row.ID, "a1");
  EXPECT_EQ(row.UserID, "");
  EXPECT_EQ(row.Url, "/x");
  EXPECT_EQ(row.Method, std::nullopt);
  EXPECT_EQ(row.Time, std::nullopt);
  s.User->ID = "u1";
  EXPECT_EQ(s.ToEntity().UserID, "u1");
  s.User.reset();
  EXPECT_EQ(s.ToEntity().UserID, "");

  // A date alone means local midnight: 2024-05-01 00:00 at +08:00 is 16:00 UTC on April 30.
  s.Time = "2024-05-01";
  EXPECT_EQ(s.ToEntity().Time, ZonedTime::Local(Utc(2024, 4, 30, 16, 0, 0)));
  s.Time = "2024-05-01 10:20:30";
  EXPECT_EQ(FormatRFC3339(*s.ToEntity().Time), "2024-05-01T10:20:30+08:00");
  s.Time = "2024-05-01T10:20:30Z";  // the "Z" is literal text: still local
  EXPECT_EQ(FormatRFC3339(*s.ToEntity().Time), "2024-05-01T10:20:30+08:00");
  s.Time = "2024-13-01";
  // Month 13 does not exist. The expected text comes from the same conversion called directly,
  // which shows that this record passes the time error on without a field prefix, unlike User,
  // Role and Flow.
  const std::string own = ErrorOf([&] {
    timex::ConvertStringToTime(timex::FormatTimeFormat(s.Time), s.Time, timex::Location::Local());
  });
  EXPECT_EQ(ErrorOf([&] { s.ToEntity(); }), own);
}

TEST(APIPermission, FromEntityExpandsOrNamesTheUser) {
  APIPermission row;
  row.UserID = "u1";
  // FromEntity writes the time in the zone the row carries, so a UTC row gives "Z" and is not
  // moved to local time.
  row.Time = ZonedTime::UTC(Utc(2024, 5, 1, 2, 3, 4));
  APIPermissionSchema s;
  s.FromEntity(&row);
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID, "u1");
  EXPECT_EQ(s.Time, "2024-05-01T02:03:04Z");

  row.UserID.clear();
  // FromEntity returns the schema it filled, which allows the chained read. An empty UserID gives
  // no user at all, where Project gives one with an empty id.
  EXPECT_FALSE(APIPermissionSchema{}.FromEntity(&row).User);

  // An attached user row is converted in full, even though UserID is empty here. Its failure is
  // passed up with one prefix per level, so the message reads from the outer record to the inner
  // one.
  row.User = std::make_shared<User>();
  row.User->ID = "u2";
  row.User->Permission = "";  // present but empty: no JSON document
  EXPECT_EQ(ErrorOf([&] { APIPermissionSchema{}.FromEntity(&row); }),
            "apimermission field user err, user field permission err, " + kEmptyInput);
  EXPECT_EQ(ErrorOf([] { APIPermissionSchema{}.FromEntity(nullptr); }), "apimermission is nil");
}

// ---- user, role, department ----------------------------------------------------------

TEST(User, FromEntityKeepsSecretsOutAndFillsDefaults) {
  User row;
  row.ID = "u1";
  row.Password = "secret";
  row.PasswordSum = "digest";
  row.TableSetting = "";  // only when not empty
  UserSchema s;
  s.FromEntity(&row);
  EXPECT_EQ(s.Password, "");
  EXPECT_EQ(s.PasswordSum, "");
  // These three maps become {} when the row has no value, so a reader of the schema can index them
  // without a null check. The empty map is still left out of the JSON, as the search for
  // "settings" below shows.
  EXPECT_EQ(s.Settings, json::Value::object());
  EXPECT_EQ(s.TableSizeSetting, json::Value::object());
  EXPECT_EQ(s.TableFieldsSetting, json::Value::object());
  // Empty TableSetting text is skipped and gives no list. Permission, set to the same empty text
  // further down, is handed to the decoder and fails.
  EXPECT_TRUE(s.TableSetting.IsNull());
  ASSERT_TRUE(s.PwdExpireConfig);
  const std::string text = json::Marshal(s);
  EXPECT_EQ(text.find("settings"), std::string::npos);
  EXPECT_NE(text.find(R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0})"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);

  row.Permission = "";
  EXPECT_EQ(ErrorOf([&] { UserSchema{}.FromEntity(&row); }), "user field permission err, " + kEmptyInput);
  EXPECT_EQ(ErrorOf([] { UserSchema{}.FromEntity(nullptr); }), "user is nil");
}

TEST(User, ToEntityWritesPresentValuesOnly) {
  UserSchema s;
  s.ID = "u1";
  s.Password = "p";
  // Three empty lists, two outcomes: Permission and OldPwdList leave their columns null, while
  // WarningFilter is stored as "[]". Clearing a user's permissions by sending [] therefore writes
  // no value, unlike the same input on a Role.
  s.Permission = List<std::string>::Empty();
  s.OldPwdList = List<std::string>::Empty();
  s.WarningFilter = List<json::Value>::Empty();
  s.Extra = json::Value::object();
  s.CreateTime = "2024-05-01 10:20:30";
  s.PwdExpireConfig = PwdExpireConfig{true, 30};
  s.TableSetting = List<GeneralTable>{GeneralTable{"t1", "T"}};
  User row = s.ToEntity();
  EXPECT_EQ(row.Password, "p");
  EXPECT_EQ(row.Permission, std::nullopt);
  EXPECT_EQ(row.OldPwdList, std::nullopt);
  EXPECT_EQ(row.WarningFilter, "[]");
  EXPECT_EQ(row.Extra, "{}");
  EXPECT_EQ(row.Dashboard, std::nullopt);
  // The creation time set on the schema does not reach the row.
  EXPECT_EQ(row.CreateTime, std::nullopt);
  EXPECT_EQ(row.PwdExpireConfig, R"({"hasPwdExpire":true,"pwdExpire":30})");
  EXPECT_EQ(row.TableSetting, R"([{"id":"t1","title":"T"}])");

  s.Permission = List<std::string>{"a<b"};
  EXPECT_EQ(s.ToEntity().Permission, R"(["a\u003cb"])");

  struct Case {
    // A pointer to member lets one loop plant the same bad value in different fields. Settings and
    // TableSizeSetting report the writer's bare message; Extra and Custom put their field name in
    // front of it.
    json::Value UserSchema::*member;
    std::string want;
  };
  for (const Case& c : {Case{&UserSchema::Settings, kNaNError}, Case{&UserSchema::TableSizeSetting, kNaNError},
                        Case{&UserSchema::Extra, "userSchema field extra err, " + kNaNError},
                        Case{&UserSchema::Custom, "userSchema field Custom err, " + kNaNError}}) {
    UserSchema bad;
    bad.*(c.member) = V("{}");
    (bad.*(c.member))["x"] = kNaN;
    EXPECT_EQ(ErrorOf([&] { bad.ToEntity(); }), c.want);
  }
  s.TimeoutTimeUse = "soon";
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the time parser's message open.
  EXPECT_EQ(ErrorOf([&] { s.ToEntity(); }).rfind("userSchema field timeoutTimeUse err, parsing time", 0), 0u);
}

TEST(User, RelatedListsNameThePositionThatFails) {
  User row;
  row.DepartmentIds = {"d1", "d2"};
  for (const char* id : {"d1", "d2"}) {
    auto d = std::make_shared<Dept>();
    d->ID = id;
    row.Department.push_back(d);
  }
  UserSchema ok;
  ok.FromEntity(&row);
  ASSERT_EQ(ok.Department.size(), 2u);
  EXPECT_EQ(ok.Department[1].ID, "d2");
  EXPECT_EQ(ok.DepartmentIds, (List<std::string>{"d1", "d2"}));
  // The row has no role ids, which reads back as none and not as [].
  EXPECT_TRUE(ok.RolesIds.IsNull());

  row.Department[1]->DataSetting = "{";
  // The expected text comes from decoding the same input into the same list type, so the test
  // holds whatever wording the decoder uses.
  const std::string decoder = ErrorOf([] {
    List<DataSetting> v;
    json::Unmarshal("{", v);
  });
  EXPECT_EQ(ErrorOf([&] { UserSchema{}.FromEntity(&row); }),
            "user field department index [1] err, dept field dataSetting err, " + decoder);
  // A null entry in a related list is reported with its position; the conversion neither skips it
  // nor reads through it.
  row.Department[1] = nullptr;
  EXPECT_EQ(ErrorOf([&] { UserSchema{}.FromEntity(&row); }), "user field department index [1] err, dept is nil");
}

TEST(Role, UsersAndTheirIdsComeOnlyWithRelatedRows) {
  Role row;
  row.ID = "r1";
  // The ids alone are not copied: UserIds stays none until a user row is attached below. The
  // department ids of User in the test above come through with their rows attached.
  row.UserIds = {"u1"};
  RoleSchema s;
  s.FromEntity(&row);
  EXPECT_TRUE(s.UserIds.IsNull());
  // The four examine keys are written even when unset, while the other unset members are left out.
  EXPECT_EQ(json::Marshal(s), R"({"id":"r1","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})");
  row.User.push_back(std::make_shared<User>());
  row.User[0]->ID = "u1";
  RoleSchema with;
  with.FromEntity(&row);
  EXPECT_EQ(with.UserIds, (List<std::string>{"u1"}));
  EXPECT_EQ(with.User[0].ID, "u1");
  row.User[0]->Settings = "[";
  EXPECT_EQ(ErrorOf([&] { RoleSchema{}.FromEntity(&row); }).rfind("role field user index [0] err, user field settings err, ", 0), 0u);

  RoleSchema in;
  in.Permission = List<std::string>::Empty();  // present: written
  // The bad time makes ToEntity throw before a row is returned, so it must be cleared before the
  // Permission column can be checked.
  in.SubmitTime = "x";
  EXPECT_EQ(ErrorOf([&] { in.ToEntity(); }).rfind("roleSchema field SubmitTime err, ", 0), 0u);
  in.SubmitTime.clear();
  EXPECT_EQ(in.ToEntity().Permission, "[]");
}

TEST(Dept, ParentIsAnObjectWithATextId) {
  struct Case {
    const char* parent;
    std::string column;
    bool object_kept;
  };
  // Only an object whose id is text counts as a parent. A bare "d1" and a numeric id 7 give an
  // empty column and drop the object, with no error. ParentID on the schema has no influence in
  // any case.
  for (const Case& c : {Case{R"({"id":"d1","name":"n"})", "d1", true}, Case{R"("d1")", "", false},
                        Case{R"({"id":7})", "", false}, Case{"null", "", false}}) {
    DeptSchema s;
    s.Parent = V(c.parent);
    s.ParentID = "ignored";
    Dept row = s.ToEntity();
    EXPECT_EQ(row.Parent, c.column) << c.parent;
    EXPECT_EQ(!row.ParentObj.is_null(), c.object_kept) << c.parent;
    if (c.object_kept) {
      EXPECT_EQ(row.ParentObj, s.Parent);
    }
  }
  Dept row;
  // The column alone fills neither ParentID nor Parent; both come from the attached ParentObj.
  // Catalog works the other way round and reads ParentID from its column.
  row.Parent = "d1";
  DeptSchema s;
  s.FromEntity(&row);
  EXPECT_EQ(s.ParentID, "");
  EXPECT_TRUE(s.Parent.is_null());
  row.ParentObj = V(R"({"id":"d1"})");
  s.FromEntity(&row);
  EXPECT_EQ(s.ParentID, "d1");
  EXPECT_EQ(s.Parent, row.ParentObj);
  EXPECT_EQ(ErrorOf([] { DeptSchema{}.FromEntity(nullptr); }), "dept is nil");
}

// ---- table, flow, system variable -------------------------------------------------------

TEST(Table, EmptyMapsAndEmptyTexts) {
  TableSchema s;
  // Both maps are empty, yet DefaultProperties leaves its column null while Schema is stored as
  // "{}".
  s.DefaultProperties = json::Value::object();
  s.Schema = json::Value::object();
  s.Catalog = std::make_shared<CatalogSchema>();
  s.Catalog->ID = "c1";
  // Once the data source is present its ten keys are written, the unset ones as empty text.
  s.DataSource = DataServiceOp{};
  s.DataSource->Get = "g";
  entitys::Table row = s.ToEntity();
  EXPECT_EQ(row.DefaultProperties, std::nullopt);
  EXPECT_EQ(row.Schema, "{}");
  EXPECT_EQ(row.CatalogID, "c1");
  EXPECT_EQ(row.DataSource,
            R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"","replace":"","get":"g","getMany":"","count":""})");

  // Empty text in Function and Activeview means no value. Empty text in Schema, set below, is
  // decoded and fails the whole conversion.
  row.Function = "";
  row.Activeview = "";
  TableSchema back;
  back.FromEntity(&row);
  EXPECT_TRUE(back.Function.IsNull());
  EXPECT_TRUE(back.Activeview.is_null());
  EXPECT_EQ(back.DataSource->Get, "g");
  row.Schema = "";
  EXPECT_EQ(ErrorOf([&] { TableSchema{}.FromEntity(&row); }), "table field schema err, " + kEmptyInput);
  // Schema has to be cleared, or its error would hide the results of the cases that follow.
  row.Schema.reset();

  // An unreadable creator gives an empty one; an unreadable catalog fails.
  row.Creator = std::make_shared<User>();
  row.Creator->ID = "u1";
  row.Creator->Extra = "x";
  TableSchema t;
  t.FromEntity(&row);
  ASSERT_TRUE(t.Creator);
  EXPECT_EQ(t.Creator->ID, "");
  // The broken creator is still attached and still raises nothing; the message comes from the
  // catalog alone.
  row.Catalog = std::make_shared<Catalog>();
  row.Catalog->I18nProp = "";
  EXPECT_EQ(ErrorOf([&] { TableSchema{}.FromEntity(&row); }),
            "table field catalog err, Catalog field I18nProp err, " + kEmptyInput);
  EXPECT_EQ(ErrorOf([] { TableSchema{}.FromEntity(nullptr); }), "table is nil");
}

TEST(Flow, SettingsOnlyWhenNotEmptyAndTimesParsed) {
  FlowSchema s;
  // An empty Settings map leaves the column null, while an empty Flow map is stored as "{}".
  s.Settings = json::Value::object();
  s.Flow = json::Value::object();
  s.EndTime = "2024-05-01 10:00:00";
  entitys::Flow row = s.ToEntity();
  EXPECT_EQ(row.Settings, std::nullopt);
  EXPECT_EQ(row.Flow, "{}");
  EXPECT_EQ(FormatRFC3339(*row.EndTime), "2024-05-01T10:00:00+08:00");
  s.StartTime = "never";
  EXPECT_EQ(ErrorOf([&] { s.ToEntity(); }).rfind("flowSchema field startTime err, parsing time", 0), 0u);
}

TEST(Flow, EndTimeInAnEarlierSecondExpiresTheFlow) {
  const timex::Time end = Utc(2024, 5, 1, 2, 0, 0);
  struct Case {
    std::optional<timex::Time> end;
    std::optional<bool> invalid;
    timex::Time now;
    std::optional<bool> want;
  };
  // The end time and the clock are compared in whole seconds: at 02:00:00.999999 a flow ending at
  // 02:00:00 is still valid, and at 02:00:01 it is not. A stored true is kept even five seconds
  // before the end. Without an end time the stored flag passes through, including unset.
  const Case cases[] = {
      {end, false, end + std::chrono::seconds(1), true},
      {end, std::nullopt, end + std::chrono::hours(24), true},
      {end, false, end + std::chrono::microseconds(999999), false},  // the same second
      {end, true, end - std::chrono::seconds(5), true},
      {std::nullopt, false, end, false},
      {std::nullopt, std::nullopt, end, std::nullopt},
  };
  for (const Case& c : cases) {
    entitys::Flow row;
    if (c.end) row.EndTime = ZonedTime::UTC(*c.end);
    row.Invalid = c.invalid;
    FlowSchema s;
    // The clock is passed in, so the result does not depend on when the test runs.
    s.FromEntity(&row, timex::FixedClock(c.now));
    EXPECT_EQ(s.Invalid, c.want);
  }
  EXPECT_EQ(ErrorOf([] { FlowSchema{}.FromEntity(nullptr); }), "flow is nil");
}

TEST(Flow, TypedCopyKeepsEveryKeyAndDropsUnknownSettings) {
  FlowSchema f;
  f.ID = "f1";
  f.Name = "n";
  f.Flow = V(R"({"a":1})");
  f.Settings = V(R"({"table":{"id":"t1","title":"T"},"eventType":"e","field":["x"],"other":1})");
  f.NotSaveLog = true;
  f.PublishFlow = List<json::Value>{V(R"({"p":1})")};
  f.EndTime = "2024-05-01T00:00:00Z";
  FlowSchemaStruct typed;
  // The copy goes through JSON, so members are matched by key. "other" has no member in the typed
  // settings and is lost.
  json::CopyByJson(&typed, &f);
  EXPECT_EQ(typed.Settings.Table.ID, "t1");
  EXPECT_EQ(typed.Settings.EventType, "e");
  EXPECT_EQ(typed.Settings.Field, (List<std::string>{"x"}));
  // The typed settings write their unset keys too, as null or empty text, whereas the enclosing
  // record below leaves its unset ones out.
  EXPECT_EQ(json::Marshal(typed.Settings),
            R"({"table":{"id":"t1","title":"T"},"query":null,"eventType":"e","selectType":"","selectRecord":null,"rangeType":"","field":["x"],"updateField":null})");
  EXPECT_EQ(json::Marshal(typed),
            R"({"id":"f1","name":"n","flow":{"a":1},"settings":)" + json::Marshal(typed.Settings) +
                R"(,"notSaveLog":true,"endTime":"2024-05-01T00:00:00Z","publishFlow":[{"p":1}]})");
}

TEST(SystemVariable, ValuesAreCheckedAndWrittenByType) {
  struct Case {
    const char* type;
    json::Value value;
    std::string column;  // or the error
    bool fails;
  };
  // A number must be a signed integer or a float; the unsigned 5u is refused. Its text takes the
  // shorter form, so 1000000 becomes 1e+06 while 123456.5 stays plain. A boolean also accepts the
  // integers 0 and 1, but not 2 or a float. Object keys are written sorted. An unknown or empty
  // type, or a null value, gives an empty column without an error.
  const Case cases[] = {
      {"number", json::Value(5), "5", false},
      {"number", json::Value(-5), "-5", false},
      {"number", V("2.5"), "2.5", false},
      {"number", V("1e21"), "1e+21", false},
      {"number", V("1000000"), "1e+06", false},
      {"number", V("123456.5"), "123456.5", false},
      {"number", V("0.00001"), "1e-05", false},
      {"number", V("\"5\""), "传入值不是数字", true},
      {"number", json::Value(5u), "传入值不是数字", true},
      {"boolean", json::Value(true), "true", false},
      {"boolean", json::Value(0), "false", false},
      {"boolean", V("1"), "传入值不是布尔类型", true},  // a float 1 from JSON
      {"boolean", json::Value(2), "传入值不是布尔类型", true},
      {"array", V("[1,\"a\"]"), R"([1,"a"])", false},
      {"array", V("{}"), "传入值不是数组", true},
      {"object", V(R"({"b":1,"a":"<"})"), R"({"a":"\u003c","b":1})", false},
      {"object", V("[]"), "传入值不是对象", true},
      {"date", V("\"2024-05-01\""), "2024-05-01", false},
      {"date", V("3"), "传入值不是时间字符串", true},
      {"string", V("\"s\""), "s", false},
      {"string", V("true"), "传入值不是字符串", true},
      {"integer", V("3"), "", false},
      {"", V("3"), "", false},
      {"number", json::Value(), "", false},
  };
  for (const Case& c : cases) {
    SystemVariableSchema s;
    s.Type = c.type;
    s.Value = c.value;
    if (c.fails) {
      EXPECT_EQ(ErrorOf([&] { s.ToEntity(); }), c.column) << c.type << " " << c.value.dump();
    } else {
      EXPECT_EQ(s.ToEntity().Value, c.column) << c.type << " " << c.value.dump();
    }
  }
  SystemVariableSchema b;
  b.Type = "boolean";
  b.Value = 1;
  // ToEntity also changes the schema it is called on: the integer 1 is replaced by true. A caller
  // that reuses the schema sees the new value.
  b.ToEntity();
  EXPECT_EQ(b.Value, json::Value(true));
  SystemVariableSchema a;
  a.Type = "array";
  // The value passes the check because it is a list. The element that cannot be written then
  // leaves the column empty, and nothing is thrown.
  a.Value = json::Value::array({kNaN});
  EXPECT_EQ(a.ToEntity().Value, "");
}

TEST(SystemVariable, FromEntityReadsWhatItCanAndNeverFailsOnTheValue) {
  struct Case {
    const char* type;
    const char* column;
    json::Value want;
  };
  // The whole column must parse: "5 " fails on its trailing space. "T" and "False" are read as
  // booleans, "yes" is not. JSON of the wrong kind, such as {} for an array, gives null, as does
  // an empty column even for type "string".
  const Case cases[] = {
      {"number", "2.5", 2.5},       {"number", "abc", nullptr},  {"number", "5 ", nullptr},
      {"boolean", "T", true},       {"boolean", "False", false}, {"boolean", "yes", nullptr},
      {"array", "[1]", V("[1]")},   {"array", "{}", nullptr},    {"object", "{\"a\":1}", V("{\"a\":1}")},
      {"object", "[", nullptr},     {"date", "d", "d"},          {"string", "s", "s"},
      {"integer", "3", nullptr},    {"string", "", nullptr},
  };
  for (const Case& c : cases) {
    SystemVariable row;
    row.Type = c.type;
    row.Value = c.column;
    SystemVariableSchema s;
    s.FromEntity(&row);
    EXPECT_EQ(s.Value, c.want) << c.type << " " << c.column;
  }
  EXPECT_EQ(ErrorOf([] { SystemVariableSchema{}.FromEntity(nullptr); }), "systemVariable is nil");
  SystemVariable row;
  // The tolerance covers the value only; an unreadable I18nProp still fails the conversion.
  row.I18nProp = "";
  EXPECT_EQ(ErrorOf([&] { SystemVariableSchema{}.FromEntity(&row); }),
            "systemVariable field I18nProp err, " + kEmptyInput);
}

// ---- project, project-management user -------------------------------------------------

const errors::ResponseError* Coded(const std::function<void()>& f, errors::ResponseError& keep) {
  // Null means either that nothing was thrown or that the exception was of another type, and keep
  // is then unchanged. Callers assert on the result before they read the error, since keep may
  // still hold an earlier one.
  try {
    f();
  } catch (const errors::ResponseError& e) {
    // The caught object ends with the handler, so a copy is kept and the returned pointer refers
    // to the caller's variable.
    keep = e;
    return &keep;
  } catch (...) {
  }
  return nullptr;
}

TEST(Project, FailuresAreCodedAndTheUserIsAlwaysNamed) {
  Project row;
  ProjectSchema s;
  s.FromEntity(&row);
  // The user is present even when the row names none, so code that reads s.User->ID needs no null
  // check after a successful FromEntity.
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID, "");

  ProjectSchema in;
  in.User = std::make_shared<QueltUserSchema>();
  EXPECT_EQ(in.ToEntity().UserID, "");
  in.User->ID = "u1";
  EXPECT_EQ(in.ToEntity().UserID, "u1");

  errors::ResponseError e;
  in.CreateTime = "bad";
  ASSERT_TRUE(Coded([&] { in.ToEntity(); }, e));
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, 110050025);
  EXPECT_EQ(e.Field, "createTime");
  EXPECT_EQ(std::string(e.what()).rfind("parsing time", 0), 0u);
  // The time is cleared so that the next failure can come only from I18nProp.
  in.CreateTime.clear();
  in.I18nProp = V("{}");
  in.I18nProp["x"] = kNaN;
  ASSERT_TRUE(Coded([&] { in.ToEntity(); }, e));
  EXPECT_EQ(e.Field, "i18nProp");
  EXPECT_EQ(std::string(e.what()), kNaNError);

  row.I18nProp = "{";
  ASSERT_TRUE(Coded([&] { ProjectSchema{}.FromEntity(&row); }, e));
  // Reading and writing a bad field share one code, and Field tells which member failed. A null
  // row has a code of its own, checked below.
  EXPECT_EQ(e.Code, 110050025);
  EXPECT_EQ(e.Field, "i18nProp");
  ASSERT_TRUE(Coded([] { ProjectSchema{}.FromEntity(nullptr); }, e));
  EXPECT_EQ(e.Code, 110050026);
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(std::string(e.what()), "项目对象为空");
}

TEST(QueltUser, SecretsStayInAndRoundTripsKeepCompany) {
  QueltUserSchema in;
  in.ID = "u1";
  in.Password = "p";
  in.AK = "ak";
  in.SK = "sk";
  in.Company = "c";
  in.Privileges = List<std::int64_t>{1, 2};
  QueltUser row = in.ToEntity();
  EXPECT_EQ(row.Password, "p");
  EXPECT_EQ(row.SK, "sk");
  EXPECT_EQ(row.Company, "c");
  EXPECT_EQ(row.Privileges, "[1,2]");
  QueltUserSchema out;
  out.FromEntity(&row);
  // Password and SK reach the row but are left out on the way back; AK is returned.
  EXPECT_EQ(out.Password, "");
  EXPECT_EQ(out.SK, "");
  EXPECT_EQ(out.AK, "ak");
  EXPECT_EQ(out.Company, "c");
  EXPECT_EQ(out.Privileges, (List<std::int64_t>{1, 2}));
  EXPECT_EQ(out.TableFieldsSetting, json::Value::object());

  errors::ResponseError e;
  // The list holds integers, so the valid JSON number 1.5 cannot be decoded into it.
  row.Privileges = "[1.5]";
  ASSERT_TRUE(Coded([&] { QueltUserSchema{}.FromEntity(&row); }, e));
  EXPECT_EQ(e.Code, 110080020);
  EXPECT_EQ(e.Field, "privileges");
  ASSERT_TRUE(Coded([] { QueltUserSchema{}.FromEntity(nullptr); }, e));
  EXPECT_EQ(e.Code, 110080021);
  EXPECT_EQ(std::string(e.what()), "用户对象为空");
}

// ---- site, theme, catalog, dashboard ----------------------------------------------------

TEST(Site, SettingsDefaultAndFailUnprefixed) {
  Site row;
  SiteSchema s;
  s.FromEntity(&row);
  EXPECT_EQ(s.Settings, json::Value::object());
  SiteSchema in;
  in.Settings = V("{}");
  in.Settings["x"] = kNaN;
  EXPECT_EQ(ErrorOf([&] { in.ToEntity(); }), kNaNError);
  // Settings must be cleared first, or its bare error would be thrown in place of the prefixed one
  // from Routes.
  in.Settings = nullptr;
  in.Routes = List<json::Value>{kNaN};
  EXPECT_EQ(ErrorOf([&] { in.ToEntity(); }), "siteSchema field Routes err, " + kNaNError);

  row.Theme = std::make_shared<Theme>();
  row.Theme->Config = "{";
  EXPECT_EQ(ErrorOf([&] { SiteSchema{}.FromEntity(&row); }).rfind("site field Theme err, theme field config err, ", 0),
            0u);
  EXPECT_EQ(ErrorOf([] { SiteSchema{}.FromEntity(nullptr); }), "site is nil");
}

// No config is stored as empty text, and empty text reads back as no config instead of going to
// the decoder, which would reject it.
TEST(Theme, EmptyConfigIsNoConfig) {
  Theme row;
  ThemeSchema s;
  s.FromEntity(&row);
  EXPECT_TRUE(s.Config.is_null());
  EXPECT_EQ(ThemeSchema{}.ToEntity().Config, "");
  ThemeSchema in;
  in.Config = V(R"({"c":1})");
  EXPECT_EQ(in.ToEntity().Config, R"({"c":1})");
}

TEST(Catalog, ParentIdComesFromTheColumn) {
  CatalogSchema in;
  in.Parent = V(R"({"id":"p1"})");
  in.ParentID = "ignored";
  in.I18nProp = V("{}");
  in.I18nProp["x"] = kNaN;  // not reported
  Catalog row = in.ToEntity();
  EXPECT_EQ(row.Parent, "p1");
  // The parent is reduced to its id and the object is not kept on the row, whereas Dept keeps it
  // in ParentObj. Reading back therefore gives ParentID without Parent.
  EXPECT_TRUE(row.ParentObj.is_null());
  EXPECT_EQ(row.I18nProp, std::nullopt);
  CatalogSchema out;
  out.FromEntity(&row);
  EXPECT_EQ(out.ParentID, "p1");
  EXPECT_TRUE(out.Parent.is_null());
  row.User = std::make_shared<User>();
  row.User->Mainmenu = "";
  EXPECT_EQ(ErrorOf([&] { CatalogSchema{}.FromEntity(&row); }),
            "catalog field user err, user field mainmenu err, " + kEmptyInput);
}

TEST(Dashboard, DataTableDataAndRelatedFailures) {
  struct Case {
    const char* data;
    std::optional<std::string> column;
  };
  // Only non-empty text is stored in Data; a map, a number and "" leave the column null without an
  // error.
  for (const Case& c : {Case{R"({"a":1})", std::nullopt}, Case{R"("abc")", "abc"}, Case{R"("")", std::nullopt},
                        Case{"3", std::nullopt}}) {
    DashboardSchema s;
    s.Data = V(c.data);
    EXPECT_EQ(s.ToEntity().Data, c.column) << c.data;
  }
  // The record's id is turned into text, so the number 7 becomes "7", where Dept refuses a numeric
  // parent id. A missing or null id gives an empty column.
  for (const auto& [record, column] : std::vector<std::pair<const char*, const char*>>{
           {R"({"id":7})", "7"}, {R"({"id":"r1"})", "r1"}, {R"({"name":"x"})", ""}, {R"({"id":null})", ""}}) {
    DashboardSchema s;
    s.TableData = V(record);
    EXPECT_EQ(s.ToEntity().TableDataID, column) << record;
  }

  DashboardSchema in;
  in.Focus = true;
  in.Settings = V("{}");
  in.Settings["x"] = kNaN;
  Dashboard row = in.ToEntity();
  EXPECT_EQ(row.Focus, true);
  EXPECT_EQ(row.Settings, "");  // the failure is not reported
  DashboardSchema out;
  row.Settings.reset();
  out.FromEntity(&row);
  EXPECT_EQ(out.Focus, true);

  row.Site = std::make_shared<Site>();
  row.Site->Routes = "{";
  // The site's own message is obtained by converting it alone, so the next check covers just the
  // prefix the dashboard adds.
  const std::string site = ErrorOf([&] { SiteSchema{}.FromEntity(row.Site.get()); });
  EXPECT_EQ(ErrorOf([&] { DashboardSchema{}.FromEntity(&row); }), "dashboard field Site err, " + site);
  EXPECT_EQ(ErrorOf([] { DashboardSchema{}.FromEntity(nullptr); }), "dashboard is nil");

  DashboardSchema v;
  // VerifyValue is kept out of JSON in both directions: it is not written, and neither its name
  // nor "-" as a key overwrites the value already set.
  v.VerifyValue = "code";
  EXPECT_EQ(json::Marshal(v), "{}");
  json::Unmarshal(R"({"verifyValue":"x","-":"y"})", v);
  EXPECT_EQ(v.VerifyValue, "code");
}

// ---- table, record and tag shapes --------------------------------------------------------

TEST(Shapes, EmptyTagWritesItsThirteenKeys) {
  EXPECT_EQ(json::Marshal(Tag{}),
            R"({"rules":{"llow":null,"low":null,"hhigh":null,"high":null,"llowSetting":null,"lowSetting":null,)"
            R"("hhighSetting":null,"highSetting":null,"globalSetting":null},)"
            R"("timeoutWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
            R"("sameValueWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
            R"("showSetting":{"unit":"","fixed":0,"policy":""},"Timeout":0,"time":0,"jsLogic":"","remark":"",)"
            R"("itemid":null,"showInTableSetting":{"showInTable":false,"freshInterval":null,"fieldSchema":null,)"
            R"("selectFieldKey":""},"runtimeInterval":null,"valFormat":"","preType":""})");
}

TEST(Shapes, KeysMatchExactlyThenIgnoringCase) {
  // An exact key match is tried first, then one that ignores case, so both spellings reach the
  // same member.
  for (const char* text : {R"({"Timeout":5})", R"({"timeout":5})"}) {
    Tag t;
    json::Unmarshal(text, t);
    EXPECT_EQ(t.Timeout, 5) << text;
  }
  Tag fixed;
  // The member Tag is filled from the key "fieldSchema", so the object under "tag" is ignored. The
  // integer text 2 is stored as the float 2.0.
  json::Unmarshal(R"({"fixed":2,"showInTableSetting":{"fieldSchema":{"a":1},"tag":{"b":2},"selectFieldKey":"k"}})",
                  fixed);
  EXPECT_TRUE(fixed.Fixed.is_number_float());
  EXPECT_EQ(fixed.Fixed, json::Value(2.0));
  EXPECT_EQ(fixed.ShowInTableSetting.Tag, V(R"({"a":1})"));
  EXPECT_EQ(fixed.ShowInTableSetting.SelectFieldKey, "k");
  // A missing "fixed" stays null while an explicit 0 is kept as 0.0, so "not set" and "no
  // decimals" remain distinct.
  Tag absent, zero;
  json::Unmarshal("{}", absent);
  json::Unmarshal(R"({"fixed":0})", zero);
  EXPECT_TRUE(absent.Fixed.is_null());
  EXPECT_EQ(zero.Fixed, json::Value(0.0));

  TableFunctionDataSchemaStruct rec;
  // Several keys differ from the member names: User is read from "users" and TableID from
  // "_table". Ignoring case does not make "user" match "users", so the second record below stays
  // empty.
  json::Unmarshal(R"({"id":3,"_settings":{"users":[{"id":"u1"}],"device":{"tags":[{"id":"t1"}]}},"_table":"tb"})",
                  rec);
  ASSERT_EQ(rec.Settings.User.size(), 1u);
  EXPECT_EQ(rec.Settings.User[0].ID, "u1");
  EXPECT_EQ(rec.Settings.Device.Tags[0].ID, "t1");
  EXPECT_EQ(rec.TableID, "tb");
  EXPECT_EQ(rec.ID, json::Value(3.0));
  TableFunctionDataSchemaStruct other;
  json::Unmarshal(R"({"_settings":{"user":[{"id":"u1"}]}})", other);
  EXPECT_TRUE(other.Settings.User.empty());
  // Nested plain structs are written even when they hold nothing, so an empty record still yields
  // the skeleton of its settings.
  EXPECT_EQ(json::Marshal(TableFunctionDataSchemaStruct{}), R"({"_settings":{"computed":{},"device":{"settings":{"network":{},"onlineSetting":{}}},"warning":{}}})");
}

}  // namespace
}  // namespace service::entitys
