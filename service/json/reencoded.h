// What a JSON text can become when it is decoded, and encoded again, known
// without doing either (writer.cpp and decoder.cpp, beside the escaping and
// the reading they account for).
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

// At least the bytes of the texts of any value decoded from the JSON text
// src: src's size with two more for each byte that is not UTF-8 (a string
// reads it as U+FFFD, three bytes; escapes only shrink). One pass, nothing
// made: the weight of a decoded value held beside its frame.
std::size_t DecodedBound(std::string_view src);

}  // namespace service::json
