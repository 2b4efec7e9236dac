/*
 * Tests "{{path}}" expressions by evaluating whole templates over a variables document given as
 * JSON text. The first tests cover values held in the variables, whose form depends on the place
 * in the template, and the parse errors. The fixture tests cover record references: they put fakes
 * into the process-wide record caches, log what is asked of them and compare both the value and
 * the log. An empty log proves that the variables alone gave the answer.
 */
#include "service/flow/prev_node_variable_visitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/flow_test_support.h"
#include "service/flow/record_caches.h"
#include "service/json/json.h"

namespace service::flow {
namespace {

using json::Value;
using testing::Evaluate;
using testing::What;

TEST(VariablePath, ValueByPlaceInTheTemplate) {
  EXPECT_EQ(Evaluate("{{a.b}}", R"({"a":{"b":5}})"), Value(5.0));
  // The comparison above would also hold for an integer 5, since JSON numbers compare by value
  // across types; the type needs its own check.
  EXPECT_TRUE(Evaluate("{{a.b}}", R"({"a":{"b":5}})").is_number_float());
  EXPECT_EQ(Evaluate("{{a.b}}", R"({"a":{"b":{"c":1}}})"), Value::parse(R"({"c":1.0})"));
  EXPECT_TRUE(Evaluate("{{a}}", R"({"a":[1,{"n":2}]})")[1]["n"].is_number_float());
  EXPECT_EQ(Evaluate("{{a}}", R"({"a":"x\ny"})"), Value("x\ny"));
  EXPECT_EQ(Evaluate("{{a}}", R"({"a":true})"), Value(true));
  EXPECT_EQ(Evaluate("{{a}}", R"({"a":null})"), Value());
  EXPECT_EQ(Evaluate("{{a}}", R"({"b":1})"), Value());
  // In a larger template: a map in the middle, its JSON text as written at either end.
  EXPECT_EQ(Evaluate("x{{a}}y", R"({"a":{"k":1}})"), Value("xmap[k:1]y"));
  // The space after the colon survives, which shows that the raw text is used and not a rewritten
  // one.
  EXPECT_EQ(Evaluate("{{a}}y", R"({"a": {"k": 1}})"), Value(R"({"k": 1}y)"));
  EXPECT_EQ(Evaluate("x{{a}}", R"({"a":{"k":1}})"), Value(R"(x{"k":1})"));
  // Both expressions stand inside the template, so the list is printed from its converted value;
  // the floating 2 prints without a fraction.
  EXPECT_EQ(Evaluate("x{{a}}y{{b}}z", R"({"a":[1],"b":2})"), Value("x[1]y2z"));
  EXPECT_EQ(Evaluate("n={{a}}", R"({"a":2.5})"), Value("n=2.5"));
  // White space inside the braces is part of the path; {{}} reads the empty key.
  EXPECT_EQ(Evaluate("{{ a }}", R"({"a":1})"), Value());
  EXPECT_EQ(Evaluate("{{}}", R"({"a":1})"), Value());
  // An empty path is a lookup of the key "", so it finds a value when the document has such a key.
  EXPECT_EQ(Evaluate("{{}}", R"({"":"e"})"), Value("e"));
  // The whole path language works here.
  EXPECT_EQ(Evaluate("{{items.#(id==2).name}}", R"({"items":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})"),
            Value("b"));
}

TEST(VariablePath, BetweenQuotesTheJsonTextIsEscapedFully) {
  // The object {"k":"v"} becomes {\"k\":\"v\"} between the template's quotes, so the result is
  // itself valid JSON.
  EXPECT_EQ(Evaluate(R"({"v":"{{a}}"})", R"({"a":{"k":"v"}})"), Value(R"({"v":"{\"k\":\"v\"}"})"));
  // Backslashes and control characters too, so the text around stays valid JSON.
  Value got = Evaluate(R"({"v":"{{a}}"})", R"({"a":{"k":"q\"b\\n\nx"}})");
  ASSERT_TRUE(got.is_string());
  Value outer = Value::parse(got.get<std::string>());
  // Parsing the outer text undoes one level of escaping and must give back the object's JSON text
  // character for character, including the escapes it already contained.
  EXPECT_EQ(outer["v"], Value(R"({"k":"q\"b\\n\nx"})"));
  // One quote only: the converted value.
  EXPECT_EQ(Evaluate(R"(x"{{a}}y)", R"({"a":{"k":1}})"), Value(R"(x"map[k:1]y)"));
}

TEST(VariablePath, ParseErrors) {
  // The message quotes what follows the opening braces, not the whole template.
  EXPECT_EQ(What([] { expr::Parse("{{a.b", ExpressionKinds()); }),
            "syntax: not found the suffix '}}' of previous node variable expression in 'a.b'");
  // Parsing fails at the outer expression, before any variables are involved.
  std::string error = What([] { expr::Parse("{{a{{b}}}}", ExpressionKinds()); });
  EXPECT_NE(error.find("syntax: previous node variable expression at position 0 '{{a{{b}}}}' cannot contains "
                      "sub-expressions"),
            std::string::npos)
      << error;
}

// Replaces the record caches with fakes for one test at a time. Each fake logs its kind, project
// and id in `calls`, then throws `failure` if that is set or returns a made-up record.
class RecordReference : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordCaches caches;
    auto record = [this](const char* kind) {
      return [this, kind](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient* data,
                          const std::string& project, const std::string& id) -> Value {
        // The data client given to Evaluate has to arrive at the cache unchanged.
        EXPECT_EQ(data, &data_);
        calls.push_back(std::string(kind) + " " + project + " " + id);
        // Thrown after logging, so the log also shows reads that failed.
        if (!failure.empty()) throw std::runtime_error(failure);
        return Value{{"name", std::string(kind) + "-" + id}, {"roles", {"a", "b"}}, {"n", 3}, {"obj", {{"z", 1}, {"a", 2}}}};
      };
    };
    // Users and departments come as text, members in the record's field order.
    auto text = [record](const char* kind) {
      return [fn = record(kind)](const context::Context& ctx, redisdb::Client* r,
                                 interfaces::DataAquisitionClient* data, const std::string& project,
                                 const std::string& id) -> std::string {
        const Value v = fn(ctx, r, data, project, id);
        // The text is put together by hand because json::Value sorts its keys: "z" must stay
        // before "a" for the field order to be testable.
        return R"({"name":)" + v["name"].dump() + R"(,"roles":["a","b"],"n":3,"obj":{"z":1,"a":2}})";
      };
    };
    caches.GetUser = text("user");
    caches.GetTable = record("table");
    caches.GetDept = text("department");
    caches.GetRecord = [this](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient*,
                              const std::string& project, const std::string& table, const Value& id) -> Value {
      calls.push_back("record " + project + " " + table + " " + id.get<std::string>());
      if (!failure.empty()) throw std::runtime_error(failure);
      // JSON has no form for NaN, so this record is read successfully and then fails when it is
      // written as text.
      if (table == "bad") return Value(std::numeric_limits<double>::quiet_NaN());
      return Value{{"name", "row-" + id.get<std::string>()}, {"roles", {"x"}}};
    };
    SetRecordCaches(std::move(caches));
  }
  // The fakes hold pointers to this fixture and must not stay installed after it is destroyed.
  void TearDown() override { SetRecordCaches({}); }

  Value eval(std::string_view text, std::string variables) { return Evaluate(text, std::move(variables), &data_); }

  testing::NoData data_;
  std::vector<std::string> calls;
  std::string failure;
};

// Holds no more of the user than a reference needs, id and table name, so a path to another field
// has to go through the record.
constexpr const char* kUserRef = R"({"#project":"p1","x":{"#$user":{"id":"u7","_tableName":"user"}}})";

TEST_F(RecordReference, ReadsTheRecordWhenThePathIsNotInTheVariables) {
  EXPECT_EQ(eval("{{x.#$user.name}}", kUserRef), Value("user-u7"));
  EXPECT_EQ(calls, std::vector<std::string>{"user p1 u7"});
  // Held in the variables: no lookup.
  calls.clear();
  EXPECT_EQ(eval("{{x.#$user.id}}", kUserRef), Value("u7"));
  EXPECT_TRUE(calls.empty());
  // A null held there is a value: no lookup either.
  EXPECT_EQ(eval("{{x.#$user.id}}", R"({"x":{"#$user":{"id":null}}})"), Value());
  // The document also has no "#project", so an attempt to read the record would have thrown.
  EXPECT_TRUE(calls.empty());
  // Selecting nothing in the record is no failure.
  EXPECT_EQ(eval("{{x.#$user.missing}}", kUserRef), Value());
}

// At the end of a template, and between quotes, a list from the variables would be JSON text; from
// a record it is the converted list, printed as [a b].
TEST_F(RecordReference, RecordValuesAreConvertedWhereverTheyStand) {
  Value roles = Value::array({"a", "b"});
  EXPECT_EQ(eval("{{x.#$user.roles}}", kUserRef), roles);
  EXPECT_EQ(eval("a{{x.#$user.roles}}b", kUserRef), Value("a[a b]b"));
  EXPECT_EQ(eval("{{x.#$user.roles}}b", kUserRef), Value("[a b]b"));
  EXPECT_EQ(eval(R"("{{x.#$user.roles}}")", kUserRef), Value(R"("[a b]")"));
  EXPECT_EQ(eval("{{x.#$user.n}}", kUserRef), Value(3.0));
}

TEST_F(RecordReference, UsersAndDepartmentsKeepTheirFieldOrderOtherRecordsSortTheirKeys) {
  auto vars = [](const char* table) {
    return std::string(R"({"#project":"p1","r":{"#$t":{"id":"9","_tableName":")") + table + R"("}}})";
  };
  const Value in_order = Value::array({"z", "a"});
  const Value sorted = Value::array({"a", "z"});
  struct Case {
    const char* table;
    Value first;
    Value keys;
  };
  // The fakes hold obj as z = 1 and a = 2. In field order the first member gives 1; with sorted
  // keys "a" comes first and gives 2.
  const Case cases[] = {
      {"user", Value(1.0), in_order}, {"department", Value(1.0), in_order}, {"table", Value(2.0), sorted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // ".*" takes the first member of obj, so its value shows the order; "|@keys" in the next check
    // lists all the names.
    EXPECT_EQ(eval("{{r.#$t.obj.*}}", vars(c.table)), c.first);
    EXPECT_EQ(eval("{{r.#$t.obj|@keys}}", vars(c.table)), c.keys);
  }
}

// The table name is matched exactly: "dept" and "User" are read as ordinary tables, not as
// departments or users.
TEST_F(RecordReference, TableNameChoosesTheCache) {
  auto vars = [](const char* table, const char* id = "\"9\"") {
    return std::string(R"({"#project":"p1","r":{"#$t":{"id":)") + id + R"(,"_tableName":")" + table + R"("}}})";
  };
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("table")), Value("table-9"));
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("department")), Value("department-9"));
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("dept")), Value("row-9"));
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("User")), Value("row-9"));
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("orders", "12")), Value("row-12"));
  EXPECT_EQ(eval("{{r.#$t.name}}", vars("orders", "1.5")), Value("row-1.5"));
  // The ids 12 and 1.5 stand as numbers in the variables and reach the cache as text.
  EXPECT_EQ(calls, (std::vector<std::string>{"table p1 9", "department p1 9", "record p1 dept 9", "record p1 User 9",
                                             "record p1 orders 12", "record p1 orders 1.5"}));
  // No piece begins with "#$": the first piece is the reference.
  calls.clear();
  EXPECT_EQ(eval("{{a#$b.name}}", R"({"#project":7,"a#$b":{"id":"3","_tableName":"user"}})"), Value("user-3"));
  // The project, held as the number 7, is passed on as text too.
  EXPECT_EQ(calls, std::vector<std::string>{"user 7 3"});
}

// The checks run in a fixed order: the shape of the path, then project, id and table name. Each of
// the first four cases gets past the earlier checks and stops at the next one.
TEST_F(RecordReference, Failures) {
  EXPECT_EQ(What([&] { eval("{{x.#$user}}", R"({"#project":"p1"})"); }), "模版 x.#$user 配置格式不正确");
  EXPECT_EQ(What([&] { eval("{{x.#$user.name}}", R"({"x":{"#$user":{"id":"u7","_tableName":"user"}}})"); }),
            "项目id变量为空");
  EXPECT_EQ(What([&] { eval("{{x.#$user.name}}", R"({"#project":"p","x":{"#$user":{"_tableName":"user"}}})"); }),
            "模版 x.#$user.name ID变量为空");
  EXPECT_EQ(What([&] { eval("{{x.#$user.name}}", R"({"#project":"p","x":{"#$user":{"id":"1","_tableName":""}}})"); }),
            "模版 x.#$user.name 表名变量为空");
  EXPECT_EQ(What([&] { eval("{{r.#$t.name}}", R"({"#project":"p","r":{"#$t":{"id":"1","_tableName":"bad"}}})"); }),
            "表数据转字节失败,表:bad,id:1,错误:json: unsupported value: NaN");

  failure = "查询接口错误,down";
  // The same failure gets a different prefix for each kind of table; only the general one also
  // names the table and the id.
  const std::pair<const char*, const char*> cases[] = {
      {"user", "查询用户错误:查询接口错误,down"},
      {"table", "查询工作表错误:查询接口错误,down"},
      {"department", "查询部门错误:查询接口错误,down"},
      {"orders", "查询表失败,表:orders,id:1,错误:查询接口错误,down"},
  };
  for (const auto& [table, text] : cases) {
    std::string vars = std::string(R"({"#project":"p","r":{"#$t":{"id":"1","_tableName":")") + table + R"("}}})";
    try {
      eval("{{r.#$t.name}}", vars);
      // Without this, a call that returns normally would skip the checks in the handler and the
      // case would pass.
      ADD_FAILURE() << table << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), text);
      // Equal text does not prove that the cause is still attached to the wrapping error, so the
      // chain is searched as well.
      EXPECT_TRUE(errors::Is(e, std::runtime_error("查询接口错误,down"))) << table << ": cause not kept";
    }
  }
}

}  // namespace
}  // namespace service::flow
