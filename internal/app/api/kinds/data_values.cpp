/*
 * Turns raw live values into the form shown to subscribers, either by table column or by data
 * point. ConvertShownValue consults a column map of the kind getTableSchemaColsNameMap builds;
 * ShapeDataValue handles booleans itself and hands numbers to ConvertShownValue for rounding
 * alone. Rounding goes through printed text in PrintedBack. An empty result means the value was
 * refused and a warning logged, while a value that needs no conversion comes back unchanged.
 */
#include "internal/app/api/kinds/data_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace json = service::json;
namespace logger = service::logger;
using service::fmtx::Sprintf;

namespace {

// Rounds by printing and parsing, so the result is the double nearest to the printed decimal:
// 1.23456 with 3 decimals prints as 1.235 and is read back as that.
double PrintedBack(double v, int decimals) {
  const std::string text = Sprintf("%.*f", decimals, v);
  double out = v;
  std::from_chars(text.data(), text.data() + text.size(), out);  // cannot fail on "%.*f" output
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON number as a double (decoded numbers are unsigned, signed or
// floating here); anything else gets GetFloatNumber's refusal.
double NumberOf(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  return service::util::numberx::GetFloatNumber(v);
}

// The most decimals a double can carry that print differently.
constexpr double kMaxDecimals = 340;

}  // namespace

double FormatFloatThreeDigit(double v) { return PrintedBack(v, 3); }

ColumnMap getTableSchemaColsNameMap(const service::entitys::TableSchema& schema) {
  ColumnMap out;
  if (!schema.Schema.is_object()) return out;
  auto props = schema.Schema.find("properties");
  if (props == schema.Schema.end() || !props->is_object()) return out;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const json::Value& p = it.value();
    if (!p.is_object()) continue;
    auto type = p.find("type");
    if (type == p.end() || !type->is_string()) continue;
    service::entitys::ExcelColNameTypeExt col;
    col.Name = it.key();
    col.DataType = type->get<std::string>();
    auto key = p.find("key");
    // Name keeps the property's own name even when "key" chooses the map entry. If two properties
    // end up under the same entry, the one iterated later replaces the earlier.
    out[key != p.end() && key->is_string() ? key->get<std::string>() : it.key()] = std::move(col);
  }
  return out;
}

std::optional<json::Value> ConvertShownValue(const json::Value& v, const json::Value& fixed,
                                             const std::string& selectFieldKey, const ColumnMap& columns,
                                             const std::string& dataID, const std::string& field) {
  if (v.is_number()) {
    const double valFloat = NumberOf(v);
    auto col = columns.find(selectFieldKey);
    if (col != columns.end() && col->second.DataType == "boolean") {
      // Truncation is toward zero, so 0.7 and -0.5 give false and 1.9 gives true; 2.7 matches
      // neither and is returned untruncated. `fixed` plays no part for a boolean column.
      const double whole = std::trunc(valFloat);
      if (whole == 0) return json::Value(false);
      if (whole == 1) return json::Value(true);
      return v;
    }
    if (fixed.is_null()) return json::Value(FormatFloatThreeDigit(valFloat));
    double n = 0;
    try {
      n = NumberOf(fixed);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("设备(%s)的数据点(%s)转换小数字位为数字失败:%s", dataID, field, std::string(e.what()));
      return std::nullopt;
    }
    // Dropping the fraction first means 2.9 asks for 2 places and -0.5 for none. A NaN stays NaN
    // and fails both comparisons, which is why the test below is written as a negated range.
    n = std::trunc(n);
    // Range-checked: a negative or absurd count of decimals is refused, not
    // handed to the formatter.
    if (!(n >= 0 && n <= kMaxDecimals)) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("资产(%s)的数据点(%+v)小数位数保留失败:%s", dataID, field,
                    Sprintf("decimal places out of range: %v", n));
      return std::nullopt;
    }
    return json::Value(PrintedBack(valFloat, static_cast<int>(n)));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.rfind("hex__", 0) == 0) {
      const std::string_view hex = std::string_view(s).substr(5);
      std::vector<std::uint8_t> bytes;
      bytes.reserve(hex.size() / 2);
      std::string fault;
      if (hex.size() % 2 != 0) fault = "encoding/hex: odd length hex string";
      // An odd length has already set the fault, so the loop does not start and each pair is
      // complete. For "0aFF" the pairs give 0*16+10 = 10 and 15*16+15 = 255.
      for (std::size_t i = 0; fault.empty() && i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
          fault = Sprintf("encoding/hex: invalid byte: %q", std::string(1, hi < 0 ? hex[i] : hex[i + 1]));
          break;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      if (!fault.empty()) {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("资产(%s)的数据点(%+v)上数值从十六进制转字节数组失败:%s", dataID, field, fault);
        return std::nullopt;
      }
      return json::Value::binary(std::move(bytes));
    }
  }
  return v;
}

std::optional<json::Value> ShapeDataValue(const json::Value& v, const json::Value* fixed, const std::string& dataID,
                                          const std::string& field) {
  if (v.is_boolean()) return json::Value(v.get<bool>() ? 1 : 0);
  // The empty map makes the boolean-column lookup miss, so only the decimal-place rules apply. A
  // `fixed` that points to a JSON null still rounds to three places, unlike a null pointer.
  if (v.is_number() && fixed != nullptr) return ConvertShownValue(v, *fixed, "", ColumnMap{}, dataID, field);
  return v;
}

}  // namespace app::api
