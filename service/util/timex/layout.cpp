/*
 * Builds layouts as lists of elements and parses times by them. FormatTimeFormat guesses a layout
 * from the length and a few characters of the data, and ConvertStringToTime runs a Parser that
 * eats the value from the front, element by element. The first mismatch throws a ParseError that
 * quotes the value, the layout and usually the place. Field ranges are checked on the way, the day
 * only at the end.
 */
#include "service/util/timex/layout.h"

#include <cstdint>

namespace service::util::timex {
namespace {

using Kind = Layout::Kind;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Serves both the error messages and Layout::String, so the two spell a field alike. Literals and
// fractions have no fixed name and are written by their callers.
const char* FieldName(Kind kind) {
  switch (kind) {
    case Kind::Year: return "YYYY";
    case Kind::Month: return "MM";
    case Kind::Day: return "DD";
    case Kind::Hour: return "hh";
    case Kind::Minute: return "mm";
    case Kind::Second: return "ss";
    default: return "";
  }
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table. Run makes sure of that before it calls.
std::int64_t DaysIn(std::int64_t month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Serves one parse: rest_ is the part of value_ not yet read, while value_ stays whole for the
// messages. It holds a reference and views, so the layout and the text must outlive it.
class Parser {
 public:
  Parser(const Layout& layout, std::string_view value) : layout_(layout), value_(value), rest_(value) {}

  Time Run(const Location& location) {
    // Fields the layout lacks keep these values: "2024" parsed by year alone is 1 January at
    // midnight.
    std::int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
    const auto& elements = layout_.Elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Layout::Element& e = elements[i];
      switch (e.kind) {
        case Kind::Literal:
          if (rest_.substr(0, e.literal.size()) != e.literal) CannotParse(e.literal);
          rest_.remove_prefix(e.literal.size());
          break;
        case Kind::Year: year = Digits(e.kind, 4); break;
        case Kind::Month:
          month = Digits(e.kind, 2);
          if (month < 1 || month > 12) OutOfRange("month");
          break;
        // No range check yet, because the length of the month depends on a year that may come
        // later in the layout.
        case Kind::Day: day = Digits(e.kind, 2); break;
        case Kind::Hour:
          hour = Digits(e.kind, 2);
          if (hour > 23) OutOfRange("hour");
          break;
        case Kind::Minute:
          minute = Digits(e.kind, 2);
          if (minute > 59) OutOfRange("minute");
          break;
        case Kind::Second: {
          second = Digits(e.kind, 2);
          if (second > 59) OutOfRange("second");
          // Like the platform's parser: a fraction the layout does not name
          // is still read after the seconds.
          bool named = false;
          for (std::size_t j = i + 1; j < elements.size(); ++j) named = named || elements[j].kind == Kind::Fraction;
          // A digit must follow the dot; otherwise the dot is left for the next element or
          // reported as extra text.
          if (!named && rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
            std::size_t n = 1;
            while (n < rest_.size() && IsDigit(rest_[n])) ++n;
            micros = Micros(rest_.substr(1, n - 1));
            rest_.remove_prefix(n);
          }
          break;
        }
        case Kind::Fraction: {
          std::size_t n = 0;
          while (n < e.digits && n < rest_.size() && IsDigit(rest_[n])) ++n;
          // The fraction needs exactly its number of digits. Too few fail here, and surplus ones
          // stay in rest_ for the next element to meet.
          if (n < e.digits) CannotParse(std::string(e.digits, 'f'));
          micros = Micros(rest_.substr(0, n));
          rest_.remove_prefix(n);
          break;
        }
      }
    }
    // Comes before the day check, so "2024-02-30x" is reported as extra text and not as a day out
    // of range.
    if (!rest_.empty()) Fail(": extra text: " + Quoted(rest_));
    if (day < 1 || day > DaysIn(month, year)) OutOfRange("day");
    return Date(year, month, day, hour, minute, second, location) + std::chrono::microseconds(micros);
  }

 private:
  [[noreturn]] void Fail(const std::string& tail) const {
    throw ParseError("parsing time " + Quoted(value_) + " as " + Quoted(layout_.String()) + tail);
  }
  [[noreturn]] void CannotParse(const std::string& what) const {
    Fail(": cannot parse " + Quoted(rest_) + " as " + Quoted(what));
  }
  [[noreturn]] void OutOfRange(const char* field) const { Fail(": " + std::string(field) + " out of range"); }

  // Reads exactly width digits, with no sign or spaces. rest_ moves only after all of them are
  // read, so an error quotes the field from its first character.
  std::int64_t Digits(Kind kind, std::size_t width) {
    if (rest_.size() < width) CannotParse(FieldName(kind));
    std::int64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!IsDigit(rest_[i])) CannotParse(FieldName(kind));
      n = n * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    return n;
  }

  // Microseconds of a fraction's digits; digits beyond the sixth are dropped.
  static std::int64_t Micros(std::string_view digits) {
    std::int64_t n = 0;
    // Short fractions are filled with zeros on the right: "5" is 500000 and "0123" is 12300.
    for (std::size_t i = 0; i < 6; ++i) n = n * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    return n;
  }

  const Layout& layout_;
  const std::string_view value_;
  std::string_view rest_;
};

}  // namespace

Layout& Layout::Add(Kind kind) {
  elements_.push_back(Element{kind, {}, 0});
  return *this;
}

Layout& Layout::AddLiteral(std::string_view text) {
  // Neighbouring literals merge into one element, so they are matched, and quoted in an error, as
  // one text.
  if (!elements_.empty() && elements_.back().kind == Kind::Literal) {
    elements_.back().literal += text;
  } else {
    elements_.push_back(Element{Kind::Literal, std::string(text), 0});
  }
  return *this;
}

Layout& Layout::AddFraction(std::size_t digits) {
  elements_.push_back(Element{Kind::Fraction, {}, digits});
  return *this;
}

std::string Layout::String() const {
  std::string out;
  for (const Element& e : elements_) {
    if (e.kind == Kind::Literal) {
      out += e.literal;
    } else if (e.kind == Kind::Fraction) {
      out.append(e.digits, 'f');
    } else {
      out += FieldName(e.kind);
    }
  }
  return out;
}

// Lengths 4, 7 and 10 are a year, a month and a day; anything else gets the full date and time. No
// data is validated here: a wrong guess shows up as a ParseError when the value is parsed.
Layout FormatTimeFormat(std::string_view data) {
  const std::size_t n = data.size();
  Layout layout;
  layout.Add(Kind::Year);
  if (n == 4) return layout;
  layout.AddLiteral("-").Add(Kind::Month);
  if (n == 7) return layout;
  layout.AddLiteral("-").Add(Kind::Day);
  if (n == 10) return layout;
  layout.AddLiteral(data.find('T') != std::string_view::npos ? "T" : " ");
  layout.Add(Kind::Hour).AddLiteral(":").Add(Kind::Minute).AddLiteral(":").Add(Kind::Second);
  if (data.find('Z') != std::string_view::npos) {
    if (n == 20) {
      layout.AddLiteral("Z");
    } else if (n >= 22) {
      // 21 is the 19 characters of date and time plus the dot and the Z, so a length of 24 leaves
      // 3 digits.
      layout.AddLiteral(".").AddFraction(n - 21).AddLiteral("Z");
    }
  } else {
    if (n == 25) {
      layout.AddLiteral(data.substr(n - 6));
    } else if (n >= 27) {
      // Here 26 covers the 19 characters, the dot and the six at the end, so a length of 29 leaves
      // 3 digits.
      layout.AddLiteral(".").AddFraction(n - 26).AddLiteral(data.substr(n - 6));
    }
  }
  return layout;
}

Time ConvertStringToTime(const Layout& layout, std::string_view value, const Location& location) {
  return Parser(layout, value).Run(location);
}

}  // namespace service::util::timex
