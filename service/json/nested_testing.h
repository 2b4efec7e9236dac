// For the tests of the depth limit: values and texts nested to a given depth,
// built without recursion.
#pragma once

#include <cstddef>
#include <string>

#include "service/json/value.h"

namespace service::json::testing {

// `levels` objects nested in one another around 1 ({"a":{"a":...1...}}).
inline Value Nested(std::size_t levels) {
  Value v = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    Value o = Value::object();
    o["a"] = std::move(v);
    v = std::move(o);
  }
  return v;
}

// The JSON text of Nested(levels).
inline std::string NestedText(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += '1';
  text.append(levels, '}');
  return text;
}

}  // namespace service::json::testing
