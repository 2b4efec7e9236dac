// Parse layouts of time texts: the layout chosen for a text by its length and
// its "T" and "Z" marks, and parsing by a layout. A layout never holds a zone
// field: a trailing "Z" or offset in a text is matched as literal text, so the
// time is read in the zone the caller gives. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/timex/timex.h"

namespace service::util::timex {

class Layout {
 public:
  enum class Kind { Year, Month, Day, Hour, Minute, Second, Fraction, Literal };
  struct Element {
    Kind kind;
    std::string literal;     // Literal: the text to match
    std::size_t digits = 0;  // Fraction: the exact number of digits
  };

  Layout& Add(Kind kind);
  Layout& AddLiteral(std::string_view text);
  Layout& AddFraction(std::size_t digits);

  const std::vector<Element>& Elements() const { return elements_; }
  // The layout written with YYYY, MM, DD, hh, mm, ss, one f per fractional
  // digit and literal text as it stands, e.g. "YYYY-MM-DD hh:mm:ss.fffZ".
  std::string String() const;

  bool operator==(const Layout&) const = default;

 private:
  std::vector<Element> elements_;
};

// A text that does not fit its layout.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The layout that reads `data`: YYYY, YYYY-MM or YYYY-MM-DD by length alone
// (4, 7, 10 bytes); else date and time with "T" or a blank between, and a
// fraction and a trailing "Z" or six-character offset (as literal text) as
// the length asks. Never fails.
Layout FormatTimeFormat(std::string_view data);

// The time `value` denotes under `layout` in `location`. Fields are fixed
// width; month, day, hour, minute and second must be in range (the day for
// its month). Throws ParseError.
Time ConvertStringToTime(const Layout& layout, std::string_view value, const Location& location);

}  // namespace service::util::timex
