/*
 * Drives GetExtModifyData as a whole against a fixed table schema, a handful of users and a data
 * client held in memory. The fixture installs cache hooks that answer the schema and user reads,
 * so the calls the fake client records are the table queries alone. Tests either compare the text
 * of the outcome, with an empty text for a started flow, or keep the record and look at what was
 * written into it. Each test adjusts the fixture's settings, rows and failure texts before it runs
 * the function.
 */
#include "service/flow/ext_modify_data.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/test_kinds.h"
#include "service/flow/record_caches.h"
#include "service/interfaces/data_aquisition_client.h"

namespace service::flow {
namespace {

using json::Value;

// The select columns are uneven on purpose of the title rules: "level" has three values but one
// title, and "level2" lists "y" twice with different titles. "ref" relates to another table
// through fields, so its elements are not users even when an id looks like one.
constexpr const char* kSchema = R"({"schema":{"properties":{
  "name": {"type":"string"},
  "owner": {"type":"object","relateTo":"User"},
  "owners": {"type":"array","relateTo":"User"},
  "ref": {"type":"array","relate":{"id":"t2","fields":[{"key":"x"}]}},
  "t_date": {"type":"string","format":"date"},
  "t_time": {"type":"string","format":"time"},
  "t_dt": {"type":"string","format":"datetime"},
  "t_custom": {"type":"string","format":"custom","layout":"2006年01月02日 3PM"},
  "createTime": {"type":"string","format":"datetime"},
  "level": {"type":"string","fieldType":"select","enum1":["a","b","a"],"enum_title1":["A"]},
  "level2": {"type":"string","fieldType":"select","enum1":["x","y","y"],"enum_title1":["X","Y1","Y2"]},
  "count": {"type":"number"}
}}})";

class FakeData final : public interfaces::DataAquisitionClient {
 public:
  void QueryData(const context::Context&, const std::string& projectId, const std::string& tableId,
                 const nlohmann::json& query, nlohmann::json& result) override {
    // Recorded before the failure is raised, so a failing query still shows up in calls.
    calls.push_back(Value{{"project", projectId}, {"table", tableId}, {"query", query}});
    if (!failure.empty()) throw std::runtime_error(failure);
    result = rows;
  }
  std::vector<Value> calls;
  Value rows = Value::array();
  std::string failure;
};

// Runs fn and hands back the text of its exception. The fixed text for a normal return makes a
// comparison fail visibly when an expected error does not come.
std::string what(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class GetExtModifyDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Times are read and printed in local time, so the zone is pinned. In the POSIX notation the
    // sign is reversed: CST-8 lies eight hours ahead of UTC. The C library takes the new value
    // over with tzset.
    setenv("TZ", "CST-8", 1);
    tzset();
    // The visitor registry outlives the suite, so kinds are registered only when nothing has
    // filled it yet.
    if (expr::Visitors().empty()) {
      for (const expr::VisitorPtr& v : expr::testing::Kinds()) expr::Register(v);
    }
  }
  static void TearDownTestSuite() {
    unsetenv("TZ");
    tzset();
  }
  void SetUp() override {
    RecordCaches caches;
    // The hook checks that the client and table id arrive unchanged, and its failure text lets a
    // test break the schema read.
    caches.GetTable = [this](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient* dc,
                             const std::string&, const std::string& table) -> Value {
      EXPECT_EQ(dc, &data_);
      if (!tableFailure.empty()) throw std::runtime_error(tableFailure);
      EXPECT_EQ(table, "t1");
      return Value::parse(kSchema);
    };
    // Knows two users and throws for the rest, which the tests with "nobody" and "ghost" rely on.
    caches.GetUser = [](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient*,
                        const std::string& project, const std::string& user) -> std::string {
      EXPECT_EQ(project, "p1");
      if (user == "u1") return R"({"id":"u1","name":"Alice"})";
      if (user == "trigger") return R"({"id":"trigger","name":"Trig"})";
      throw std::runtime_error("查询接口错误,no user " + user);
    };
    SetRecordCaches(std::move(caches));
    settings.Table = {"t1", "Table"};
    // With no fields listed and an empty query, these defaults start a flow without a table query.
    settings.EventType = "更新记录时";
    settings.Query = Value::object();
  }
  // The table hook captures this fixture, so the hooks are taken out before it is destroyed.
  void TearDown() override { SetRecordCaches({}); }

  // Passes the record by reference, so a test can read the changes afterwards, even after a throw.
  // The settings are copied on the way in and can be used for several runs.
  ExtFlowSettings run(Value& record, const Value* old = nullptr, const std::string& operateType = "",
                      const std::string& user = "trigger") {
    return GetExtModifyData(context::Background(), nullptr, &data_, "p1", user, operateType, "f1", settings,
                            R"({"#project":"p1"})", record, old);
  }
  // The outcome's text, "" when the flow starts.
  std::string outcome(Value record, const Value* old = nullptr, const std::string& operateType = "") {
    // Works on its own copy of the record, so changes are lost here; use run to look at them.
    // Exceptions other than a TriggerOutcome pass through and fail the test.
    try {
      run(record, old, operateType);
    } catch (const TriggerOutcome& e) {
      return e.what();
    }
    return "";
  }

  ExtFlowSettings settings;
  FakeData data_;
  std::string tableFailure;
};

// The query is empty and the operate type is not "add", so the field test alone decides whether
// the flow starts.
TEST_F(GetExtModifyDataTest, ChangedFieldTest) {
  struct Case {
    std::vector<std::string> fields;
    Value record, old;
    bool changed;
  };
  const Value u1 = Value{{"id", "u1"}, {"name", "any"}};
  // The owner rows mix bare ids and maps to show that the id decides, and that null or a list
  // against "u1" is no change. The ref rows show that order matters, that elements which are no
  // maps are skipped, and that a missing id equals a null one.
  const std::vector<Case> cases = {
      {{}, Value{{"name", 1}}, Value{{"name", 1}}, true},
      {{"name"}, Value{{"name", 1.0}}, Value{{"name", 1.0}}, false},
      {{"name"}, Value{{"name", 1.0}}, Value{{"name", "1"}}, true},
      {{"name"}, Value::object(), Value{{"name", 1}}, false},  // not in the record: passed over
      {{"name"}, Value{{"name", nullptr}}, Value::object(), true},
      {{"name"}, Value{{"name", 2}}, Value{{"name", nullptr}}, true},
      {{"missing", "name"}, Value{{"name", 2}}, Value{{"name", 1}}, true},
      {{"owner"}, Value{{"owner", u1}}, Value{{"owner", "u1"}}, false},
      {{"owner"}, Value{{"owner", Value{{"id", "u2"}}}}, Value{{"owner", "u1"}}, true},
      {{"owner"}, Value{{"owner", "u1"}}, Value{{"owner", u1}}, false},
      {{"owner"}, Value{{"owner", "u2"}}, Value{{"owner", u1}}, true},
      {{"owner"}, Value{{"owner", Value{{"id", "u1"}}}}, Value{{"owner", u1}}, false},
      {{"owner"}, Value{{"owner", nullptr}}, Value{{"owner", "u1"}}, false},
      {{"owner"}, Value{{"owner", Value::array()}}, Value{{"owner", "u1"}}, false},
      {{"ref"}, Value::parse(R"({"ref":[{"id":"a"},{"id":"b"}]})"), Value::parse(R"({"ref":[{"id":"b"},{"id":"a"}]})"),
       true},
      {{"ref"}, Value::parse(R"({"ref":[{"id":"a","x":1},"junk",{"id":"b"}]})"),
       Value::parse(R"({"ref":[{"id":"a"},{"id":"b"},7]})"), false},
      {{"ref"}, Value::parse(R"({"ref":[{"x":1}]})"), Value::parse(R"({"ref":[{"id":null}]})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump() + " old " + c.old.dump());
    settings.Field = entitys::List<std::string>(c.fields);
    EXPECT_EQ(outcome(c.record, &c.old), c.changed ? "" : "无更新记录字段");
  }
}

// All outcomes share one class, so catching by type could not tell them apart; a thrown copy still
// has to match its own value and no other.
TEST_F(GetExtModifyDataTest, OutcomesAreToldApartWithIs) {
  settings.Field = {"name"};
  Value record{{"name", 1}};
  const Value old{{"name", 1}};
  try {
    run(record, &old);
    FAIL() << "started";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrExtModifyNotUpdateField));
    EXPECT_FALSE(errors::Is(e, ErrExtModifyNotRun));
  }
}

// Normalising is observed through createTime: the text "今天" reaches the data client as a map when
// the filter was normalised and as plain text otherwise.
TEST_F(GetExtModifyDataTest, SelectionAndNormalisingByEventWord) {
  struct Case {
    std::string event, select, operateType;
    Value id;
    std::string want;
    bool normalised;
  };
  // An add starts with id "zz" although it is not among the picked records, and so does an update
  // whose operate type is "add". The same id is refused for a real update.
  const std::vector<Case> cases = {
      {"新增记录时", "记录选择", "", "zz", "", true},
      {"更新记录时", "记录选择", "add", "zz", "", true},
      {"更新记录时", "记录选择", "", "zz", "未找到匹配记录", false},
      {"更新记录时", "记录选择", "", "r1", "", false},
      {"添加或更新记录时", "设备选择", "", 5, "数据中无id", false},
      {"添加或更新记录时", "设备选择", "", nullptr, "数据中无id", false},
      // A delete with a filter starts only with the mark of a first pass.
      {"删除记录时", "记录选择", "", "r2", "未匹配不执行", false},
      {"删除记录时", "记录选择", "", "r3", "未找到匹配记录", false},
      {"删除记录时", "范围定义", "", "r1", "未匹配不执行", true},
      {"更新记录时", "触发条件", "", "r1", "", true},
      {"更新记录时", "其他", "", "r1", "", false},
      {"别的事件", "范围定义", "", "r1", "未匹配不执行", false},
  };
  settings.Field = {"name"};  // unchanged below, so only "add" passes the changed-field test ...
  settings.SelectRecord = {{"r1", "one"}, {"r2", "two"}};
  settings.Query = Value::parse(R"({"filter":{"createTime":"今天","name":"n"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.select + " " + c.operateType);
    settings.EventType = c.event;
    settings.SelectTyp = c.select;
    // ... and a changed name lets the others through.
    const Value old{{"name", c.operateType == "add" ? "n" : "old"}};
    Value record{{"name", "n"}};
    if (!c.id.is_null()) record["id"] = c.id;
    data_.calls.clear();
    // The one row carries the case's own id, so the table query matches whenever it is reached and
    // cannot be the cause of a refusal for adds and updates.
    data_.rows = Value::array({Value{{"id", c.id}}});
    EXPECT_EQ(outcome(record, &old, c.operateType), c.want);
    // The filter is not empty, so both a start and "未匹配不执行" lie behind the table query. Without a
    // recorded call the outcome has to be one of the earlier refusals.
    if (data_.calls.empty()) {
      EXPECT_NE(c.want, "未匹配不执行") << "no table query";
      EXPECT_NE(c.want, "") << "started without the table query";
      continue;
    }
    EXPECT_EQ(data_.calls[0]["query"]["filter"]["createTime"].is_object(), c.normalised);
  }
}

TEST_F(GetExtModifyDataTest, FilterQuery) {
  settings.EventType = "新增记录时";
  // None of these has a filter that is a map with content, so the flow starts without asking the
  // table.
  for (const char* query : {"{}", R"({"filter":{}})", R"({"filter":"x"})", R"({"filter":null})"}) {
    settings.Query = Value::parse(query);
    EXPECT_EQ(outcome(Value{{"id", "r1"}}), "") << query;
  }
  EXPECT_TRUE(data_.calls.empty());

  settings.Query = Value::parse(R"({"filter":{"name":"n"},"limit":5})");
  // The text "5" does not match the number 5, and the row that is no map and the row without an id
  // are passed over.
  data_.rows = Value::parse(R"([{"id":5}, "junk", {"x":1}])");
  EXPECT_EQ(outcome(Value{{"id", "5"}}), "未匹配不执行");
  EXPECT_EQ(outcome(Value{{"id", 5}}), "");
  ASSERT_EQ(data_.calls.size(), 2u);
  EXPECT_EQ(data_.calls[0], Value::parse(R"({"project":"p1","table":"t1","query":{"filter":{"name":"n"},"limit":5}})"));

  // The query succeeds here, so the missing id is what gets reported; once the client fails as
  // well, the query error comes first.
  EXPECT_EQ(what([&] { Value r = Value::object(); run(r); }), "表记录ID字段不存在");
  data_.failure = "boom";
  EXPECT_EQ(what([&] { Value r = Value::object(); run(r); }), "查询表记录失败: boom");

  data_.failure.clear();
  // An unknown event word is refused while a filter is set and starts once the query is empty.
  settings.EventType = "另一个";
  EXPECT_EQ(outcome(Value{{"id", 5}}), "未匹配不执行");
  settings.Query = Value::object();
  EXPECT_EQ(outcome(Value{{"id", 5}}), "");
}

// Uses run instead of outcome because the mark left by the first pass has to stay in the record
// for the second.
TEST_F(GetExtModifyDataTest, TwoPassDelete) {
  settings.EventType = "删除记录时";
  settings.Query = Value::parse(R"({"filter":{"name":"n"}})");
  data_.rows = Value::parse(R"([{"id":"r1"}])");
  Value record{{"id", "r1"}, {"_deleteTrigger", true}};
  EXPECT_EQ(what([&] { run(record); }), "未匹配不执行");
  EXPECT_EQ(record["_isValid|f1"], true);
  record.erase("_deleteTrigger");
  // With no rows the second pass can start on the mark alone, and the mark is then removed from
  // the start data.
  data_.rows = Value::array();  // the record is gone by now
  run(record);
  EXPECT_FALSE(record.contains("_isValid|f1"));

  // Not among the rows in the first pass: no mark, and the second pass does not start.
  Value other{{"id", "r2"}, {"_deleteTrigger", true}};
  EXPECT_EQ(what([&] { run(other); }), "未匹配不执行");
  EXPECT_FALSE(other.contains("_isValid|f1"));
  other.erase("_deleteTrigger");
  EXPECT_EQ(what([&] { run(other); }), "未匹配不执行");

  // Without a filter no mark is involved: the first pass is refused with its own text and the
  // second starts.
  settings.Query = Value::object();
  Value plain{{"id", "r3"}, {"_deleteTrigger", true}};
  EXPECT_EQ(what([&] { run(plain); }), "删除记录包含_deleteTrigger");
  plain.erase("_deleteTrigger");
  EXPECT_NO_THROW(run(plain));
}

TEST_F(GetExtModifyDataTest, StartData) {
  settings.EventType = "新增记录时";
  // Holds one value for each rewriting rule, plus a leftover mark that has to go. In owners only
  // the first element has both a name and a text id.
  Value record = Value::parse(R"({
    "id": "r1", "_table": "t1", "_isValid|f1": true,
    "t_date": "2024-03-05 08:09:10", "t_time": "2024-03-05 08:09:10", "t_dt": "2024-03-05T20:09:10",
    "t_custom": "2024-03-05 20:09:10", "createTime": "not a time", "count": 5,
    "level": "a", "level2": "y", "name": "b",
    "creator": {"id": "u7", "name": "Eve", "pageSetting": {"x": 1}},
    "modifyUser": "u1",
    "owner": {"id": "u9", "name": "Bob"},
    "owners": [{"id": "u1", "name": "A"}, {"id": 3, "name": "B"}, "x", {"name": "C"}, {"id": "u2"}],
    "ref": [{"id": "u1", "x": "n"}]
  })");
  const Value old{{"gone", "was"}, {"name", "old"}};
  const ExtFlowSettings got = run(record, &old);
  EXPECT_EQ(got.Table.ID, "t1");
  EXPECT_EQ(record["t_date"], "2024-03-05");
  EXPECT_EQ(record["t_time"], "08:09:10");
  EXPECT_EQ(record["t_dt"], "2024-03-05 20:09:10");
  // 20:09:10 gives 8PM, as the column's layout prints the hour on a twelve-hour clock without
  // minutes.
  EXPECT_EQ(record["t_custom"], "2024年03月05日 8PM");
  EXPECT_EQ(record["createTime"], "not a time");
  EXPECT_EQ(record["count"], 5);
  // The first index with a title wins; a value whose only indexes have none stays.
  EXPECT_EQ(record["level"], "A");
  EXPECT_EQ(record["level2"], "Y1");
  // "b" is also a value of a select column, but name is not one, so it is left alone.
  EXPECT_EQ(record["name"], "b");
  // The page settings are cut from the map, and since the name is already in it no creatorName is
  // added.
  EXPECT_EQ(record["creator"], Value::parse(R"({"id":"u7","name":"Eve"})"));
  EXPECT_FALSE(record.contains("creatorName"));
  EXPECT_EQ(record["modifyUserName"], "Alice");
  auto entry = [](Value id, Value name) {
    return Value{{"#$user", {{"id", std::move(id)}, {"_tableName", "user"}, {"name", std::move(name)}}}};
  };
  Value wantUsers = Value::object();
  wantUsers["creator"] = entry("u7", "Eve");
  wantUsers["modifyUser"] = entry("u1", "Alice");
  wantUsers["owner"] = entry("u9", "Bob");
  // Elements without the naming field or with an id that is no text are passed over.
  wantUsers["owners"] = Value::array({entry("u1", "A")});
  // The whole map is compared, so an entry made by mistake for "ref" would fail here as well.
  EXPECT_EQ(record["extUserMap"], wantUsers);
  // Old keys the record lacks are added; its own values stay.
  EXPECT_EQ(record["gone"], "was");
  EXPECT_FALSE(record.contains("_isValid|f1"));
  EXPECT_EQ(record["flowTriggerUser"], "trigger");
  EXPECT_EQ(record["flowTriggerUserMap"], entry("trigger", "Trig"));
  EXPECT_EQ(record["#$table"], Value::parse(R"({"id":"t1","_tableName":"table","title":null})"));
}

TEST_F(GetExtModifyDataTest, MissingColumnsAndNoTable) {
  settings.EventType = "新增记录时";
  // The user hook throws for "nobody", while the trigger user can be read, so the flow still
  // starts.
  Value record{{"id", "r1"}, {"creator", "nobody"}};
  run(record);
  for (const char* col : {"name", "owner", "t_date", "count"}) {
    ASSERT_TRUE(record.contains(col)) << col;
    EXPECT_TRUE(record[col].is_null()) << col;
  }
  EXPECT_FALSE(record.contains("#$table"));
  // A creator whose user cannot be read only logs.
  EXPECT_FALSE(record.contains("creatorName"));
  EXPECT_FALSE(record["extUserMap"].contains("creator"));
  EXPECT_EQ(record["creator"], "nobody");

  // Has no id, which is accepted because the id is needed only for a table query or a
  // picked-record test.
  Value titled{{"_table", "t1"}, {"_title", "Table"}};
  run(titled);
  EXPECT_EQ(titled["#$table"]["title"], "Table");
}

TEST_F(GetExtModifyDataTest, QueryTextAndTemplates) {
  settings.EventType = "新增记录时";
  // "@#$" becomes "$" in the key and in the value, and the project variable is filled in both as a
  // whole text and inside "{{#project}}!".
  settings.Query = Value::parse(R"({"filter":{"name":{"@#$in":["{{#project}}","a@#$"]}},"sort":"{{#project}}!"})");
  const Value before = settings.Query;
  data_.rows = Value::parse(R"([{"id":"r1"}])");
  Value record{{"id", "r1"}};
  const ExtFlowSettings got = run(record);
  EXPECT_EQ(got.Query, Value::parse(R"({"filter":{"name":{"$in":["p1","a$"]}},"sort":"p1!"})"));
  EXPECT_EQ(data_.calls.at(0)["query"], got.Query);
  // The evaluated query goes into the returned copy; the caller's settings keep their templates.
  EXPECT_EQ(settings.Query, before);

  settings.Query = Value::parse(R"({"filter":{"name":"a {{ b"}})");
  EXPECT_EQ(what([&] { Value r{{"id", "r1"}}; run(r); }),
            "替换模板变量失败: 解析模版[a {{ b]错误,syntax: not found the suffix '}}' of previous node variable "
            "expression in ' b'");
  settings.Query = nullptr;  // an unset query is an empty one
  EXPECT_EQ(run(record).Query, Value::object());
}

TEST_F(GetExtModifyDataTest, Failures) {
  Value record{{"id", "r1"}};
  tableFailure = "查询接口错误,down";
  EXPECT_EQ(what([&] { run(record); }), "解析表字段失败: 查询接口错误,down");
  tableFailure.clear();
  settings.EventType = "新增记录时";
  // The same kind of lookup failure that is merely logged for a creator ends the call for the
  // trigger user.
  EXPECT_EQ(what([&] { run(record, nullptr, "", "ghost"); }), "处理用户字段时获取用户缓存失败: 查询接口错误,no user ghost");
  settings.Query = "x";  // a query that is no map
  // Only the beginning is compared, since the rest of the text belongs to the JSON reader.
  EXPECT_EQ(what([&] { run(record); }).rfind("解序列化过滤参数失败: json: cannot unmarshal string", 0), 0u);
  Value notMap = Value::array();
  EXPECT_THROW(run(notMap), std::invalid_argument);
}

}  // namespace
}  // namespace service::flow
