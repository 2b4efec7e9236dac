// The plain values that template paths give: a selected JSON value turned
// into the dynamic value (the converted value) or into text (the text form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/json/value.h"
#include "service/util/jsonpath/jsonpath.h"

namespace service::flow {

// string: its text; number: a 64-bit floating value (integers included);
// true/false: a boolean; null: null; object: a map, array: a list, of
// converted values.
json::Value ConvertedValue(const util::jsonpath::Result& r);

// string: its text; a number written as digits (an optional minus first): as
// written, other numbers their shortest decimal form without exponent;
// true/false: "true"/"false"; object/array: its JSON text; null or nothing: "".
std::string TextForm(const std::optional<util::jsonpath::Result>& r);

// s without white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace service::flow
