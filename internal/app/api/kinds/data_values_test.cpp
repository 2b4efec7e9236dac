/*
 * Checks the three-decimal rounding and the conversion of shown values. The conversion test first
 * builds a column map from a small schema, then runs a table of JSON texts through
 * ConvertShownValue with that map. An exception in one row is recorded as a failure and the
 * remaining rows still run.
 */
#include "internal/app/api/kinds/data_values.h"

#include <gtest/gtest.h>

#include <string>

#include "service/json/json.h"

namespace app::api {
namespace {

namespace json = service::json;

// Exact comparison with literals works because the rounded text is parsed back to the nearest
// double, the same one the literal denotes.
TEST(FormatFloatThreeDigit, RoundsTheExactBinaryValueToThreeDecimals) {
  EXPECT_EQ(FormatFloatThreeDigit(1.23456), 1.235);
  EXPECT_EQ(FormatFloatThreeDigit(0.0005), 0.001);  // 0.0005 is slightly above the tie as a double
  EXPECT_EQ(FormatFloatThreeDigit(0.0625), 0.062);  // an exact tie goes to even
  EXPECT_EQ(FormatFloatThreeDigit(-2.5), -2.5);
}

TEST(ShownValues, ConversionByColumnAndDecimalPlaces) {
  service::entitys::TableSchema schema;
  schema.Schema = json::Value::parse(R"({"properties":{
      "sw":{"type":"boolean"},
      "named":{"type":"number","key":"k"},
      "untyped":{"title":"x"},
      "notobj":3}})");
  const ColumnMap cols = getTableSchemaColsNameMap(schema);
  // Of the four properties, "untyped" has no "type" and "notobj" is not an object, so only "sw"
  // and "named" remain, the latter under "k".
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols.at("sw").DataType, "boolean");
  EXPECT_EQ(cols.at("k").Name, "named");
  EXPECT_TRUE(getTableSchemaColsNameMap({}).empty());

  struct Case {
    const char* value;
    const char* fixed;
    const char* column;
    const char* want;  // nullptr: skipped
  } cases[] = {
      {"1", "null", "sw", "true"},
      {"0.7", "null", "sw", "false"},  // truncated toward zero
      {"2", "null", "sw", "2"},        // another integer stays as it came
      {"1.23456", "null", "k", "1.235"},
      {"1.23456", "1", "k", "1.2"},
      {"1.23456", "\"2\"", "k", nullptr},  // a number text is refused
      {"1.5", "0", "k", "2.0"},
      {"1.23456", "-1", "k", nullptr},
      {"1.23456", "1e9", "k", nullptr},
      {"true", "null", "sw", "true"},
      {"\"text\"", "null", "k", "\"text\""},
      {"\"hex__0aFF\"", "null", "k", "\"Cv8=\""},
      {"\"hex__0\"", "null", "k", nullptr},
      {"\"hex__zz\"", "null", "k", nullptr},
      {"{\"a\":1}", "null", "k", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    std::optional<json::Value> got;
    try {
      got = ConvertShownValue(json::Value::parse(c.value), json::Value::parse(c.fixed), c.column, cols, "r1", "f");
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.value << " fixed " << c.fixed << ": " << e.what();
      continue;
    }
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.value << " fixed " << c.fixed;
    } else if (!got) {
      ADD_FAILURE() << c.value << " fixed " << c.fixed << " was skipped";
    } else {
      // Both sides are compared as written JSON, so the bytes 0x0A 0xFF match the Base64 text
      // "Cv8=". With 0 places, 1.5 is a tie that goes to the even 2.
      EXPECT_EQ(json::Marshal(*got), json::Marshal(json::Value::parse(c.want))) << c.value << " fixed " << c.fixed;
    }
  }
}

}  // namespace
}  // namespace app::api
