// One named value of a log line, and how program values become one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "service/fmtx/fmtx.h"

namespace service::logger {

// Numbers and truth values keep their kind (JSON lines write them bare); a
// JSON value is written as JSON; anything else is printed with %+v as a text.
struct FieldValue {
  enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool, Json };
  Kind kind = Kind::Text;
  std::string text;  // Text: the text; Json: the compact JSON text
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

struct Field {
  std::string key;
  FieldValue value;
};

FieldValue JsonFieldValue(const nlohmann::json& value);

template <class T>
FieldValue ToFieldValue(const T& v) {
  FieldValue out;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return JsonFieldValue(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.kind = FieldValue::Kind::Bool;
    out.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.kind = FieldValue::Kind::Int;
    out.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    out.kind = FieldValue::Kind::Uint;
    out.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    out.kind = FieldValue::Kind::Float;
    out.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.text = std::string(std::string_view(v));
  } else {
    out.text = fmtx::Sprintf("%+v", v);
  }
  return out;
}

}  // namespace service::logger
