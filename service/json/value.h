// The one dynamic JSON-like value of the code base ("any value").
#pragma once

#include <nlohmann/json.hpp>

namespace service::json {

// Objects keep their keys in ascending byte order, as the platform writes maps.
// After decoding JSON text into a Value every number is a double (kind
// number_float), as the platform decodes into untyped places; values built in
// code may hold signed (number_integer) or unsigned (number_unsigned) integers,
// and the value helpers tell those kinds apart.
using Value = nlohmann::json;

}  // namespace service::json
