// Texts from loosely typed scalar values. Pure functions, safe from any thread.
//
// "Any value" is a json::Value (nlohmann::json) or a C++ value, as in numberx:
// integers of any width, float, double, bool, std::string, std::string_view,
// const char* (a text); pointers and every other type give the empty text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace service::util::formatx {

namespace detail {
// The shortest plain decimal (no exponent) that reads back as v; "NaN",
// "+Inf", "-Inf" for the special values.
std::string FormatFloat(double v);
}  // namespace detail

// none → empty; integers → decimal; floats → detail::FormatFloat (a float is
// widened to double first); flags → "true"/"false"; texts → themselves; lists,
// maps and anything else → empty.
std::string InterfaceTypeToString(const nlohmann::json& v);

template <class T>
std::string InterfaceTypeToString(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return detail::FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v != nullptr ? std::string(v) : std::string();
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return std::string(v);
  } else {
    return std::string();
  }
}

// Each element's text, in order; an element whose text is empty is left out
// unless it is itself the empty text.
std::vector<std::string> InterfaceListToStringList(const std::vector<nlohmann::json>& list);
// The same for a Value holding a list; any other Value gives an empty list.
std::vector<std::string> InterfaceListToStringList(const nlohmann::json& list);

}  // namespace service::util::formatx
