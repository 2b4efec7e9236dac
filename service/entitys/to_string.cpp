/*
 * Turns scalars into text; the JSON overload picks the scalar overload by the kind of value held,
 * so large unsigned numbers are not forced through a signed type, and null, arrays and objects
 * give an empty string.
 */
#include <charconv>

#include "service/entitys/general.h"
#include "service/util/strconv/strconv.h"

namespace service::entitys {

std::string toString(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return toString(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return toString(v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return toString(v.get<double>());
    case json::Value::value_t::boolean:
      return toString(v.get<bool>());
    case json::Value::value_t::string:
      return v.get<std::string>();
    default:
      return {};
  }
}

std::string toString(double v) {
  std::string out;
  util::strconv::AppendFloat(out, v, 'f', -1, 64);
  return out;
}

std::string toString(float v) { return toString(static_cast<double>(v)); }
std::string toString(bool v) { return v ? "true" : "false"; }
std::string toString(std::string_view v) { return std::string(v); }

std::string toString(std::int64_t v) {
  // The longest result, -9223372036854775808, has 20 characters, so 24 suffice and the error code
  // need not be read.
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string toString(std::uint64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace service::entitys
