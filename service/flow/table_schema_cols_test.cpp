/*
 * Checks how schema properties become column descriptors, and that the table lookup goes through
 * the installed record caches. Most cases parse a small property object and read the single
 * descriptor back through the helper only. The last test swaps the process-wide cache functions
 * for a fake, so it needs no Redis or data client and passes null for both.
 */
#include "service/flow/table_schema_cols.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/flow/record_caches.h"

namespace service::flow {
namespace {

using json::Value;

// Wraps the properties in a schema and expects exactly one column, stored under key. If the key is
// missing it records a failure and returns an empty descriptor, so the iterator is not
// dereferenced at the end of the map.
ExcelColNameTypeExt only(const Value& properties, const std::string& key) {
  const ColumnTypes cols = ColumnsOfSchema(Value{{"properties", properties}});
  EXPECT_EQ(cols.size(), 1u);
  auto it = cols.find(key);
  if (it == cols.end()) {
    ADD_FAILURE() << "no column " << key;
    return {};
  }
  EXPECT_TRUE(it->second.IsForeign);
  return it->second;
}

// Covers a schema without "properties", one where it is a text, and a JSON null in place of the
// schema.
TEST(ColumnsOfSchema, SchemaWithoutPropertiesGivesNoColumns) {
  EXPECT_TRUE(ColumnsOfSchema(Value::object()).empty());
  EXPECT_TRUE(ColumnsOfSchema(Value{{"properties", "x"}}).empty());
  EXPECT_TRUE(ColumnsOfSchema(nullptr).empty());
  // Columns that are no map or have no text type are left out.
  EXPECT_TRUE(ColumnsOfSchema(Value::parse(R"({"properties":{"a":1,"b":{"type":3},"c":{}}})")).empty());
}

TEST(ColumnsOfSchema, KeysAndCommonFields) {
  ExcelColNameTypeExt c = only(Value::parse(R"({"c1":{"type":"boolean","key":"k1","need":true,"unique":true}})"), "k1");
  EXPECT_EQ(c.Name, "c1");
  EXPECT_EQ(c.DataType, "boolean");
  EXPECT_TRUE(c.Required);
  EXPECT_TRUE(c.Unique);
  // An empty "key" is still a text, so the column is stored under "" and not under its property
  // name.
  c = only(Value::parse(R"({"c1":{"type":"string","key":""}})"), "");
  EXPECT_EQ(c.Name, "c1");
  // Entries of the wrong kind count as absent: the number 5 is no key, so "c1" is used, and 1 and
  // "true" are no booleans, so both flags stay false.
  c = only(Value::parse(R"({"c1":{"type":"string","key":5,"need":1,"unique":"true"}})"), "c1");
  EXPECT_FALSE(c.Required);
  EXPECT_FALSE(c.Unique);
}

TEST(ColumnsOfSchema, RelationColumns) {
  struct Case {
    const char* property;
    const char* relateTo;
    const char* relateName;
    const char* fieldType;
    const char* relateField;
    const char* specialObj;
  };
  // The first row has both "relateTo" and "relate", and the id "t9" must not show up. In the
  // fourth row the elements 3 and {"key":2} are skipped, which leaves a and b: the first gives the
  // relate name, the last the relate field. Without an id, as in the sixth and seventh rows, the
  // relate field stays empty although a key exists.
  const Case cases[] = {
      {R"({"type":"object","relateTo":"Department","relate":{"id":"t9"}})", "dept", "name", "department", "", ""},
      {R"({"type":"array","relateTo":"Warning"})", "warning", "desc", "warning", "", ""},
      {R"({"type":"array","relateTo":"Foo"})", "", "", "foo", "", ""},
      {R"({"type":"array","relate":{"id":"t1","fields":[{"key":"a"},3,{"key":2},{"key":"b"}]}})", "t1", "a", "t1", "b",
       ""},
      {R"({"type":"array","relate":{"id":"t1","fields":[{"key":"a"},{"key":"b"}],"relateName":"n"}})", "t1", "n", "t1",
       "b", ""},
      {R"({"type":"object","relate":{"relateName":"n","fields":[{"key":"a"}]}})", "", "n", "", "", ""},
      {R"({"type":"object","relate":{"fields":[{"key":"a"}]}})", "", "a", "", "", ""},
      {R"({"type":"array","fieldType":"x"})", "", "", "", "", "x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.property);
    const ExcelColNameTypeExt c = only(Value{{"col", Value::parse(k.property)}}, "col");
    EXPECT_EQ(c.RelateTo, k.relateTo);
    EXPECT_EQ(c.RelateName, k.relateName);
    EXPECT_EQ(c.FieldType, k.fieldType);
    EXPECT_EQ(c.RelateField, k.relateField);
    EXPECT_EQ(c.SpecialObj, k.specialObj);
  }
}

TEST(ColumnsOfSchema, StringAndNumberColumns) {
  ExcelColNameTypeExt c = only(Value::parse(R"({"t":{"type":"string","format":"custom","layout":"2006"}})"), "t");
  EXPECT_EQ(c.Format, "custom");
  EXPECT_EQ(c.Layout, "2006");
  c = only(Value::parse(R"({"t":{"type":"string","format":"date","layout":"2006"}})"), "t");
  EXPECT_EQ(c.Format, "date");
  EXPECT_EQ(c.Layout, "");
  // A number column reads "dbType" but neither "format" nor "fieldType", which belong to string
  // columns.
  c = only(Value::parse(R"({"n":{"type":"number","format":"date","dbType":"int","fieldType":"x"}})"), "n");
  EXPECT_EQ(c.Format, "");
  EXPECT_EQ(c.DbType, "int");
  EXPECT_EQ(c.FieldType, "");
  c = only(Value::parse(R"({"s":{"type":"string","fieldType":"select",
      "enum1":[1,"a",true,"",{},null,2.5],"enum_title1":["one"]}})"), "s");
  EXPECT_EQ(c.FieldType, "select");
  // Seven entries give five texts: the object and the null are dropped while the empty text is
  // kept, so later positions shift against the schema's list.
  EXPECT_EQ(c.Enum1, (std::vector<std::string>{"1", "a", "true", "", "2.5"}));
  EXPECT_EQ(c.Enum_title1, (std::vector<std::string>{"one"}));
  // Only select columns read the lists.
  c = only(Value::parse(R"({"s":{"type":"string","fieldType":"text","enum1":["a"]}})"), "s");
  EXPECT_TRUE(c.Enum1.empty());
}

TEST(GetTableSchemaColsNameMap, ReadsThroughTheTableCache) {
  // Installs a fake GetTable that answers with a one-column table, or throws for the id "missing".
  SetRecordCaches({.GetTable = [](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient*,
                                  const std::string& project, const std::string& table) -> Value {
    if (table == "missing") throw std::runtime_error("查询接口错误,not found");
    EXPECT_EQ(project, "p1");
    return Value::parse(R"({"id":"t1","schema":{"properties":{"a":{"type":"string","format":"date"}}}})");
  }});
  const ColumnTypes cols = GetTableSchemaColsNameMap(context::Background(), nullptr, nullptr, "p1", "t1");
  ASSERT_EQ(cols.count("a"), 1u);
  EXPECT_EQ(cols.at("a").Format, "date");
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception and
  // its type; together they show that the cache's failure arrives unchanged.
  EXPECT_THROW(
      {
        try {
          GetTableSchemaColsNameMap(context::Background(), nullptr, nullptr, "p1", "missing");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "查询接口错误,not found");
          throw;
        }
      },
      std::runtime_error);
  // Clears the fake so that it does not outlive this test. With no GetTable installed, the same
  // lookup must end in a logic_error.
  SetRecordCaches({});
  EXPECT_THROW(GetTableSchemaColsNameMap(context::Background(), nullptr, nullptr, "p1", "t1"), std::logic_error);
}

}  // namespace
}  // namespace service::flow
