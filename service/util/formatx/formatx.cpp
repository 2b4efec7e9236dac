/*
 * Turns loosely typed JSON scalars into texts, and lists of them into string lists by way of the
 * scalar conversion.
 */
#include "service/util/formatx/formatx.h"

#include "service/json/value.h"
#include "service/util/strconv/strconv.h"

namespace service::util::formatx {

namespace detail {

std::string FormatFloat(double v) {
  // Shortest digits laid out plain: 1e23 is "100000000000000000000000", not
  // the exact binary value 99999999999999991611392 that to_chars' fixed form
  // would print.
  std::string out;
  // Precision -1 asks for the fewest digits that read back as the same double, and 'f' rules out
  // an exponent.
  strconv::AppendFloat(out, v, 'f', -1, 64);
  return out;
}

}  // namespace detail

std::string InterfaceTypeToString(const nlohmann::json& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, do not fit there.
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return detail::FormatFloat(v.get<double>());
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default:
      return std::string();
  }
}

std::vector<std::string> InterfaceListToStringList(const std::vector<nlohmann::json>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const json::Value& v : list) {
    std::string text = InterfaceTypeToString(v);
    // An empty text can come from "" or from a value without a text; only the former is kept, so
    // positions may shift against the input.
    if (!text.empty() || v.is_string()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& list) {
  if (!list.is_array()) return {};
  // Borrows the array without copying it; get_ref throws on another type, hence the check above.
  return InterfaceListToStringList(list.get_ref<const json::Value::array_t&>());
}

}  // namespace service::util::formatx
