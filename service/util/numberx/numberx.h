// Numbers from loosely typed values: records decoded from JSON, query filters,
// queue messages. Pure functions, safe from any thread.
//
// "Any value" is a json::Value (nlohmann::json: number_integer is a signed
// integer, number_unsigned an unsigned one, number_float a 64-bit float) or a
// C++ value: integers of any width, float, double, bool, std::string,
// std::string_view, const char* (a text), pointers (references) and anything
// else (records, containers). Failures throw std::runtime_error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace service::util::numberx {

// The kind of a field's values, as a text.
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string text) : text_(std::move(text)) {}  // NOLINT: converts like the text it is
  const std::string& Text() const noexcept { return text_; }
  // The text itself for "string", "boolean", "integer" and "float", else "UNKNOWN".
  std::string String() const;
  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  std::string text_;
};

void to_json(nlohmann::json& out, const FieldType& v);
void from_json(const nlohmann::json& in, FieldType& v);

namespace detail {

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_all_extents_t<T>>, char>;
// char is a byte, an unsigned integer, as the formatter sees it.
template <class T>
inline constexpr bool kIsSignedNumber =
    (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) || std::is_floating_point_v<T>;

// The text parsed as Go's strconv.ParseFloat does for 64 bits; throws
// "转换值 %s 到 %s 错误,%s" with the text, "float" and the parser's error.
double ParseText(std::string_view text);
[[noreturn]] void ThrowUnknownKind();  // "不能转浮点数,数据类型未知或错误"
[[noreturn]] void ThrowEmpty();        // "该字段值为空"
[[noreturn]] void ThrowNotNumber();    // "该字段不是数字"

}  // namespace detail

// A value as a 64-bit float: a text is parsed (decimal or hexadecimal, optional
// sign and exponent, "inf"/"infinity"/"nan" in any case); integers, floats and
// flags (1 or 0) give their value; none, a pointer and any other kind throw
// "不能转浮点数,数据类型未知或错误".
double GetFloat(const nlohmann::json& v);

template <class T>
double GetFloat(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_integral_v<U> || std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (detail::kIsCharArray<U>) {
    return detail::ParseText(std::string_view(v));
  } else if constexpr (detail::kIsText<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) detail::ThrowUnknownKind();
    }
    return detail::ParseText(std::string_view(v));
  } else {
    detail::ThrowUnknownKind();
  }
}

// A value that is a signed number: signed integers of any width and floats
// give their value, as does a pointer to one; none (and a null pointer to a
// number) throws "该字段值为空"; anything else (unsigned integers, flags, texts,
// other pointers, lists, maps, records) throws "该字段不是数字".
double GetFloatNumber(const nlohmann::json& v);

template <class T>
double GetFloatNumber(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    detail::ThrowEmpty();
  } else if constexpr (detail::kIsSignedNumber<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_pointer_v<U> && !detail::kIsText<U>) {
    if constexpr (detail::kIsSignedNumber<std::remove_cv_t<std::remove_pointer_t<U>>>) {
      if (v == nullptr) detail::ThrowEmpty();
      return static_cast<double>(*v);
    } else {
      detail::ThrowNotNumber();
    }
  } else {
    detail::ThrowNotNumber();
  }
}

// The leftmost match of -?\d+(\.\d+)? in text, as long as it goes; empty when
// there is none.
std::string GetNumberExp(std::string_view text);

}  // namespace service::util::numberx
