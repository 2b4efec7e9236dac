// Number and text conversions with the exact output of Go's strconv
// (FormatFloat, Quote, QuoteRune, CanBackquote) and the UTF-8 rules of Go's
// utf8 package. The formatter, the JSON codec and the logger build on them.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace service::util::strconv {

inline constexpr char32_t kRuneError = 0xFFFD;  // stands in for invalid UTF-8
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; an invalid byte gives kRuneError and 1
};

// utf8.DecodeRuneInString of the start of s (s must not be empty).
DecodedRune DecodeRune(std::string_view s);
// Length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), or 0 when the
// bytes there are not one (overlong, surrogate, above U+10FFFF, truncated).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// utf8.RuneCountInString: each invalid byte counts as one rune.
std::size_t RuneCount(std::string_view s);
// utf8.AppendRune: invalid runes and surrogates append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// utf8.ValidRune: at most U+10FFFF and not a surrogate.
bool ValidRune(char32_t r);

// strconv.IsPrint, from a compact table: the ASCII graphic characters and
// every valid rune outside the control, space-separator, format, private-use
// and non-character ranges (unassigned code points count as printable).
bool IsPrint(char32_t r);

// strconv.AppendFloat(out, v, fmt, prec, bit_size) for fmt one of
// 'b' 'e' 'E' 'f' 'g' 'G' 'x' 'X'; prec < 0 asks for the shortest digits
// that read back as the same value. bit_size is 32 or 64.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size);

// strconv.AppendQuote, or AppendQuoteToASCII when ascii_only.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
// strconv.AppendQuoteRune, or AppendQuoteRuneToASCII when ascii_only.
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only = false);
// strconv.CanBackquote: one line without control characters but tab, no
// backquote, no invalid UTF-8 and no byte order mark.
bool CanBackquote(std::string_view s);

// A failed conversion: "strconv.ParseInt: parsing \"1.5\": invalid syntax"
// or "...: value out of range".
class NumError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// strconv.ParseInt for bases 2 to 36 and bit sizes 8 to 64: an optional sign,
// then digits of the base (no prefixes, no underscores). Throws NumError.
std::int64_t ParseInt(std::string_view s, int base, int bit_size);

}  // namespace service::util::strconv
