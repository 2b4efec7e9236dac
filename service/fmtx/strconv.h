// Number and string conversions with the exact output of Go's strconv
// (FormatFloat, Quote, QuoteRune) and the UTF-8 rules of Go's utf8 package,
// which the formatter builds on. Internal to service/fmtx.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service::fmtx::detail {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; an invalid byte gives kRuneError and 1
};

// utf8.DecodeRuneInString of the start of s (s must not be empty).
DecodedRune DecodeRune(std::string_view s);
// utf8.RuneCountInString.
std::size_t RuneCount(std::string_view s);
// utf8.AppendRune: invalid runes and surrogates append U+FFFD.
void AppendRune(std::string& out, char32_t r);
bool ValidRune(char32_t r);

// strconv.IsPrint, from a compact table: the ASCII graphic characters and
// every valid rune outside the control, space-separator, format, private-use
// and non-character ranges (unassigned code points count as printable).
bool IsPrint(char32_t r);

// strconv.AppendFloat(out, v, fmt, prec, bit_size) for fmt one of
// 'b' 'e' 'E' 'f' 'g' 'G' 'x' 'X'; prec < 0 asks for the shortest digits
// that read back as the same value. bit_size is 32 or 64.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size);

// strconv.AppendQuote / AppendQuoteToASCII.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only);
// strconv.AppendQuoteRune / AppendQuoteRuneToASCII.
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only);
// strconv.CanBackquote.
bool CanBackquote(std::string_view s);

}  // namespace service::fmtx::detail
