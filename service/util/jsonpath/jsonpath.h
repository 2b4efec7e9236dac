// The JSON path language of template expressions: a path selects one value
// of a JSON text, or nothing. Paths are resolved over the raw text (no tree is
// built): members are tried in document order and values come back as they
// are written in the document, or as the path built them.
//
// Every resolution does bounded work: a budget of bytes scanned and built
// (1 MiB plus 64 per byte of document and path), at most 256 levels of path
// nesting, and pattern matching stops at 10000 steps per character of the
// text matched. A resolution past a bound selects nothing.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service::util::jsonpath {

enum class Kind { Null, False, Number, String, True, Object, Array };

struct Result {
  Kind kind = Kind::Null;
  std::string raw;  // the value's JSON text ("inf"/"nan" for those literals)

  // A string's text with its escapes resolved; the raw text of other kinds.
  std::string Text() const;
  // A number's value ("inf" and "nan" included); 1 for true; else 0.
  double Float() const;
};

// The value that path selects in json, or nothing. Never throws for any
// input; malformed JSON is read leniently.
std::optional<Result> Get(std::string_view json, std::string_view path);

// True when json is exactly one valid JSON value (white space around it).
bool Valid(std::string_view json);

// Matches text against pattern: "*" any run of characters, "?" one UTF-8
// character, a backslash makes the next character literal. False once more
// than limit steps are needed.
bool Match(std::string_view text, std::string_view pattern, std::size_t limit);

}  // namespace service::util::jsonpath
