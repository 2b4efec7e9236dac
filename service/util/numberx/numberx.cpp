/*
 * Turns texts and JSON values into doubles and picks the first number out of free text. A text
 * goes through detail::ParseText, which tries the special words first and then the numeric
 * grammar; the grammar is checked here by hand, and std::from_chars only converts the cleaned
 * digits. GetFloat parses texts and accepts flags, while GetFloatNumber takes signed integers and
 * floats only. Failures end in Fail, which throws std::runtime_error. There is no shared state.
 */
#include "service/util/numberx/numberx.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "service/fmtx/fmtx.h"
#include "service/json/value.h"

namespace service::util::numberx {

// The comparison is case-sensitive, so "Float" prints as UNKNOWN while Text() still returns it
// unchanged.
std::string FieldType::String() const {
  if (text_ == "string" || text_ == "boolean" || text_ == "integer" || text_ == "float") return text_;
  return "UNKNOWN";
}

// Writes Text() and not String(), so a kind outside the known four survives a round trip through
// JSON.
void to_json(nlohmann::json& out, const FieldType& v) { out = v.Text(); }
void from_json(const nlohmann::json& in, FieldType& v) { v = FieldType(in.get<std::string>()); }

namespace {

// Setting bit 0x20 maps only the two cases of a letter to its lower-case form, so comparing the
// result with a lower-case letter is exact. Other characters may change, so the result is only
// good for such comparisons.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// The length of the common prefix of s and the lower-case word, ignoring case.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (either with a sign) or "nan", the whole text.
bool ParseSpecial(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest = s.substr(1);
  } else if (Lower(s[0]) == 'n') {
    // nan is accepted only without a sign: "+nan" takes the branch above and then fails to match
    // infinity.
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  // Both the matched length and the whole length must be 3 or 8, so "infin", which matches 5
  // characters, is refused.
  const std::size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets 0x_1 pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must have a digit after it as well: 1_.5 stops here at the point.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Parse { kOk, kSyntax, kRange };

// Go's float syntax: [sign] digits [. digits] [e [sign] digits], or
// [sign] 0x hexdigits [. hexdigits] p [sign] digits (the binary exponent is
// required), underscores between digits. Checks the whole text and hands the
// digits without sign and underscores to from_chars, which rounds correctly.
Parse ParseNumber(std::string_view s, double& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  // Needs at least one character after the x. A bare "0x" is read as the decimal 0 and then fails
  // because the x is left over.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // Mantissa and exponent without sign, 0x prefix or underscores, since from_chars takes neither a
  // leading plus nor a hex prefix.
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  // Position of the point and of the first non-zero digit among the mantissa
  // digits, to tell overflow from underflow when from_chars reports a range error.
  long digits = 0;
  long point = -1;
  long first_nonzero = -1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      // The number of digits before the point: 1 for 1.25, 0 for .5.
      point = digits;
      clean += c;
      continue;
    }
    // In hex mode e is a mantissa digit, which is why the exponent letter there is p.
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw_digits = true;
      if (c != '0' && first_nonzero < 0) first_nonzero = digits;
      ++digits;
      clean += c;
      continue;
    }
    break;
  }
  if (!saw_digits) return Parse::kSyntax;
  if (point < 0) point = digits;
  long exponent = 0;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean += s[i];
    ++i;
    if (i >= s.size()) return Parse::kSyntax;
    long exp_sign = 1;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') {
        exp_sign = -1;
        clean += '-';
      }
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return Parse::kSyntax;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // The cap keeps a long exponent from overflowing; it stays below 1000000. Only the range
      // decision below uses this number, as clean receives the exponent digits in full.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      clean += s[i];
    }
    exponent *= exp_sign;
  } else if (hex) {
    return Parse::kSyntax;
  }
  if (i != s.size()) return Parse::kSyntax;
  // The loops above skip underscores wherever they stand, so their places are checked here on the
  // original text.
  if (underscores && !UnderscoresOk(s)) return Parse::kSyntax;

  double value = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, format);
  if (ec == std::errc::result_out_of_range) {
    // Magnitude of the leading digit: beyond the range it is either far above
    // 1 (overflow, an error) or far below (underflow to zero, no error).
    const long scale = hex ? 4 * (point - first_nonzero) + exponent : (point - first_nonzero) + exponent;
    // 1e400 has point 1 and first_nonzero 0, so scale is 401 and it overflows; 1e-400 gives -399
    // and becomes 0. A hex digit counts as four binary places.
    if (first_nonzero >= 0 && scale > 0) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return Parse::kRange;
    }
    value = 0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return Parse::kSyntax;
  }
  // The sign is applied last, so a negative text that underflows gives -0.0.
  out = negative ? -value : value;
  return Parse::kOk;
}

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

namespace detail {

// The special words go first because ParseNumber has no rule for them and would report a syntax
// error. On a range error the infinity left in value is dropped and the text is refused.
double ParseText(std::string_view text) {
  double value = 0;
  if (ParseSpecial(text, value)) return value;
  const Parse result = ParseNumber(text, value);
  if (result == Parse::kOk) return value;
  const char* reason = result == Parse::kRange ? "value out of range" : "invalid syntax";
  const std::string parse_error = fmtx::Sprintf("strconv.ParseFloat: parsing %q: %s", text, reason);
  Fail(fmtx::Sprintf("转换值 %s 到 %s 错误,%s", text, "float", parse_error));
}

void ThrowUnknownKind() { Fail("不能转浮点数,数据类型未知或错误"); }
void ThrowEmpty() { Fail("该字段值为空"); }
void ThrowNotNumber() { Fail("该字段不是数字"); }

}  // namespace detail

double GetFloat(const nlohmann::json& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return detail::ParseText(v.get_ref<const std::string&>());
    case json::Value::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      // Integers above 2^53 may round to the nearest double, here and in the signed case.
      return static_cast<double>(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return v.get<double>();
    case json::Value::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    default:
      // Null, arrays and objects end here. The call does not return, so no path leaves the
      // function without a value.
      detail::ThrowUnknownKind();
  }
}

double GetFloatNumber(const nlohmann::json& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      // Needs no break: ThrowEmpty is [[noreturn]], so control cannot run into the next case.
      detail::ThrowEmpty();
    case json::Value::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::Value::value_t::number_float:
      return v.get<double>();
    default:
      // number_unsigned has no case of its own, so a 3 stored as unsigned is refused while a
      // signed 3 passes.
      detail::ThrowNotNumber();
  }
}

std::string GetNumberExp(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    if (text[j] == '-') ++j;
    // A minus without a digit right after it is not a start. In "--3" the first minus is passed
    // over and the match is "-3".
    if (j >= n || !IsDigit(text[j])) continue;
    while (j < n && IsDigit(text[j])) ++j;
    // The point is taken only with a digit behind it, so "1.a" gives "1" and "12.34.56" gives
    // "12.34".
    if (j + 1 < n && text[j] == '.' && IsDigit(text[j + 1])) {
      j += 2;
      while (j < n && IsDigit(text[j])) ++j;
    }
    return std::string(text.substr(i, j - i));
  }
  return {};
}

}  // namespace service::util::numberx
