#include "service/util/formatx/formatx.h"

#include <charconv>
#include <cmath>

#include "service/json/value.h"

namespace service::util::formatx {

namespace detail {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits come from the scientific form; laid out
  // without exponent they are padded with zeros. (to_chars' fixed form would
  // print the exact binary value of large numbers instead: 1e23 as
  // 99999999999999991611392.)
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits d1 d2 ... dn stand for d1.d2...dn × 10^exponent
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace detail

std::string InterfaceTypeToString(const nlohmann::json& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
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
    if (!text.empty() || v.is_string()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& list) {
  if (!list.is_array()) return {};
  return InterfaceListToStringList(list.get_ref<const json::Value::array_t&>());
}

}  // namespace service::util::formatx
