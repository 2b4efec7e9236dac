// What a JSON text can become when it is decoded and encoded again, known
// without doing either (writer.cpp, beside the escaping it accounts for).
#pragma once

#include <cstddef>
#include <string_view>

namespace service::json {

// At least the size of the JSON of any value decoded from the JSON text src
// and encoded again (without knowing the value's type): src's size with
// what escaping adds to its strings' raw bytes (AppendQuoted) and what a
// number in exponent form can take written plain ("1e20" as 21 digits).
// One pass, nothing made: a weight for a frame before it is written.
std::size_t ReencodedBound(std::string_view src, bool escape_html = true);

}  // namespace service::json
