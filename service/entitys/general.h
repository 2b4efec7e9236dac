// The small shapes that the platform's records share, and `toString`, the
// text of a scalar value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "service/entitys/list.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace service::entitys {

struct GeneralTable {
  std::string ID;
  std::string Title;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = GeneralTable;
    return std::make_tuple(JSON_FIELD(T, ID, "id"), JSON_FIELD(T, Title, "title"));
  }
};

struct GeneralIDName {
  std::string ID;
  std::string Name;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = GeneralIDName;
    return std::make_tuple(JSON_FIELD(T, ID, "id", json::kOmitEmpty), JSON_FIELD(T, Name, "name", json::kOmitEmpty));
  }
};

struct GeneralIDNameInterface {
  json::Value ID;
  std::string Name;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = GeneralIDNameInterface;
    return std::make_tuple(JSON_FIELD(T, ID, "id", json::kOmitEmpty), JSON_FIELD(T, Name, "name", json::kOmitEmpty));
  }
};

struct GeneralIDNameValue {
  std::string ID;
  std::string Name;
  json::Value Value;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = GeneralIDNameValue;
    return std::make_tuple(JSON_FIELD(T, ID, "id", json::kOmitEmpty), JSON_FIELD(T, Name, "name", json::kOmitEmpty),
                           JSON_FIELD(T, Value, "value", json::kOmitEmpty));
  }
};

struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  List<GeneralIDNameInterface> SelectRecord;
  json::Value Query;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = DataSetting;
    return std::make_tuple(JSON_FIELD(T, Table, "table"), JSON_FIELD(T, SelectType, "selectType"),
                           JSON_FIELD(T, SelectRecord, "selectRecord"), JSON_FIELD(T, Query, "query"));
  }
};

// The text of a scalar: integers in base 10, floats in plain decimal with
// the fewest digits that read back (a 32-bit float widened first), "true" /
// "false", a text as it is; nothing else has a text ("" for null, lists,
// objects). Enumerations and records have no overload on purpose.
std::string toString(const json::Value& v);
std::string toString(double v);
std::string toString(float v);
std::string toString(bool v);
std::string toString(std::string_view v);
inline std::string toString(const std::string& v) { return std::string(v); }
inline std::string toString(const char* v) { return v == nullptr ? std::string() : std::string(v); }
std::string toString(std::int64_t v);
std::string toString(std::uint64_t v);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t> &&
           !std::is_same_v<I, std::uint64_t>)
std::string toString(I v) {
  if constexpr (std::is_signed_v<I>) {
    return toString(static_cast<std::int64_t>(v));
  } else {
    return toString(static_cast<std::uint64_t>(v));
  }
}

}  // namespace service::entitys
