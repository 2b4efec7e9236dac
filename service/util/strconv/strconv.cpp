/*
 * Formats floating-point numbers, quotes strings and runes, converts between UTF-8 and code
 * points, and parses signed integers, in the style of Go's strconv. AppendFloat splits the value
 * into sign, exponent and mantissa; the 'b' and 'x' forms print those directly, while the decimal
 * forms mostly get digits from std::to_chars as a Decimal, which FmtE or FmtF lays out. Quoting
 * decodes one rune at a time and escapes what IsPrint rejects. The append functions add to the
 * caller's string without clearing it, and nothing is kept between calls.
 */
#include "service/util/strconv/strconv.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

namespace service::util::strconv {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Layout of an IEEE 754 format. The sign sits just above the exp_bits + mant_bits lower bits, and
// bias is added to the stored exponent: for the double 1.0, 1023 + (-1023) = 0.
struct FloatInfo {
  int mant_bits;
  int exp_bits;
  int bias;
};
constexpr FloatInfo kFloat32{23, 8, -127};
constexpr FloatInfo kFloat64{52, 11, -1023};

// Decimal digits d[0, nd) (no trailing zeros) of a value 0.d * 10^dp; zero
// has none. The digits live in a buffer of the caller's.
struct Decimal {
  // For 123.45 the digits are "12345" with nd 5 and dp 3. The text is not terminated, so nd must
  // bound each read.
  const char* d = "";
  int nd = 0;
  int dp = 0;
};

// Reads the digits of std::to_chars' scientific form "d[.ddd]e±xx" in
// s[0, len), dropping the point in place.
Decimal FromScientific(char* s, std::size_t len) {
  // "1.2345e+02" becomes the digits 12345 with dp 3: the exponent 2 counts from after the first
  // digit, dp from before it, hence the + 1 below. Writing in place works because n never passes
  // i.
  int n = 0;
  std::size_t i = 0;
  for (; s[i] != 'e'; ++i) {
    if (s[i] != '.') s[n++] = s[i];
  }
  const bool negative_exp = s[i + 1] == '-';
  int exp = 0;
  // Skips the 'e' and the sign, which std::to_chars writes for positive exponents too.
  for (i += 2; i < len; ++i) exp = exp * 10 + (s[i] - '0');
  if (negative_exp) exp = -exp;
  while (n > 0 && s[n - 1] == '0') --n;
  return {s, n, n == 0 ? 0 : exp + 1};
}

// Room for any shortest form and for short fixed ones, so that the common
// cases need no allocation.
using SmallBuffer = char[64];

Decimal ShortestDigits(double abs_value, int bit_size, SmallBuffer& buf) {
  std::to_chars_result r{};
  // The narrowing matters: 0.1f is shortest as 1e-01 when treated as a float, but needs many more
  // digits to be told apart as a double.
  if (bit_size == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(abs_value), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, abs_value, std::chars_format::scientific);
  }
  return FromScientific(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The value correctly rounded to `digits` significant digits.
Decimal FixedDigits(double abs_value, int digits, SmallBuffer& small, std::string& big) {
  // The extra 32 bytes cover the point and the exponent part. Up to 32 digits therefore fit the
  // 64-byte buffer; beyond that `big` holds the text and must outlive the returned Decimal.
  const std::size_t need = static_cast<std::size_t>(digits) + 32;
  char* buf = small;
  if (need > sizeof small) {
    big.resize(need);
    buf = big.data();
  }
  // The precision counts digits after the point, one fewer than the significant digits, so
  // `digits` must be at least 1.
  auto r = std::to_chars(buf, buf + need, abs_value, std::chars_format::scientific, digits - 1);
  return FromScientific(buf, static_cast<std::size_t>(r.ptr - buf));
}

// %e: -d.ddddde±dd
void FmtE(std::string& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Digits that run out are made up with zeros: "12" with prec 4 gives 1.2000.
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // dp places the point before the first digit, while this form puts it after, so the exponent is
  // one less. Zero has no digits and prints e+00.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// %f: -ddddddd.ddddd
void FmtF(std::string& out, bool neg, const Decimal& d, int prec) {
  if (neg) out += '-';
  if (d.dp > 0) {
    // When the point lies beyond the digits, zeros fill the gap: "12" with dp 5 prints 12000.
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    // Digit positions dp .. dp+prec-1: zeros before the digits, the digits,
    // zeros after them.
    const int end = d.dp + prec;
    // With digits "12", dp -3 and prec 5, j starts at -3, three zeros bring it to 0, and the
    // digits take it to end = 2, giving 0.00012. If dp exceeds nd, no digits are left and prec
    // zeros follow.
    int j = d.dp;
    if (j < 0) {
      const int zeros = std::min(-j, prec);
      out.append(static_cast<std::size_t>(zeros), '0');
      j += zeros;
    }
    if (j < end && j < d.nd) {
      const int m = std::min(d.nd, end);
      out.append(d.d + j, static_cast<std::size_t>(m - j));
      j = m;
    }
    out.append(static_cast<std::size_t>(end - j), '0');
  }
}

void AppendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// %b: -ddddddddp±ddd
void FmtB(std::string& out, bool neg, std::uint64_t mant, int exp, const FloatInfo& flt) {
  if (neg) out += '-';
  AppendDecimal(out, mant);
  out += 'p';
  // The mantissa is printed as a whole number, so the exponent drops by its fraction bits: the
  // double 1.0 prints 4503599627370496p-52.
  exp -= flt.mant_bits;
  if (exp >= 0) {
    out += '+';
    AppendDecimal(out, static_cast<std::uint64_t>(exp));
  } else {
    out += '-';
    AppendDecimal(out, static_cast<std::uint64_t>(-exp));
  }
}

// %x: -0x1.yyyyyyyyp±ddd or -0x0p+00
void FmtX(std::string& out, int prec, char fmt, bool neg, std::uint64_t mant, int exp, const FloatInfo& flt) {
  // Zero arrives with the exponent of a denormal, which would otherwise be printed.
  if (mant == 0) exp = 0;
  // Shift digits so the leading 1 (if any) is at bit 1<<60.
  mant <<= 60 - flt.mant_bits;
  // Only denormals loop here; a normal number already has its leading bit in place.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds half to even at the last kept hex digit. For 1.5 with prec 0, extra is exactly 1<<59
  // and the kept 1 is odd, so mant rounds up to 2; that carry reaches bit 61 and is moved into the
  // exponent, printing 0x1p+01. From 15 digits on the 60 fraction bits are printed in full, so
  // nothing is rounded.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec) * 4;
    std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading bit out of the word, which leaves the next hex digit in the top four bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  AppendDecimal(out, static_cast<std::uint64_t>(exp));
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Only the quote in use is escaped, so an apostrophe inside a double-quoted string stays as it
  // is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  // Four digits reach U+FFFF; above that eight are written, so U+1F600 becomes \U0001f600.
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
}

}  // namespace

// Decodes the first rune of s, which must not be empty. Bad input gives kRuneError with size 1; a
// correctly encoded U+FFFD has size 3, so callers must look at the size as well to tell them
// apart.
DecodedRune DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune bad{kRuneError, 1};
  std::size_t n;
  // Bounds for the second byte only. The narrowed ones below reject overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  DecodedRune r = DecodeRune(s.substr(i));
  // Zero stands for both the end of s and a malformed sequence, so a caller stepping by the result
  // must handle it or it will not advance.
  return r.size == 1 && r.rune == kRuneError ? 0 : r.size;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // A malformed byte has size 1, so it counts as one rune and the loop still advances.
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return count;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past kMaxRune are written as the replacement character, so the output
  // stays valid UTF-8.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;  // DEL, C1 controls, no-break space, soft hyphen
  if (!ValidRune(r)) return false;
  struct Span {
    char32_t lo, hi;
  };
  // Space separators, format characters, private use and non-characters.
  static constexpr Span kNotPrint[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Anything not listed counts as printable, including unassigned code points outside these spans.
  for (const Span& s : kNotPrint) {
    if (r >= s.lo && r <= s.hi) return false;
  }
  // The last two code points of each plane are non-characters; the mask catches both, as in
  // U+1FFFE and U+1FFFF.
  return (r & 0xFFFE) != 0xFFFE;
}

// A negative prec asks for the shortest digits that read back to the same value. Formats other
// than b, x, X, e, E and f take the general form, which chooses between the other two layouts.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size) {
  const FloatInfo& flt = bit_size == 32 ? kFloat32 : kFloat64;
  std::uint64_t bits;
  if (bit_size == 32) {
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
  } else {
    bits = std::bit_cast<std::uint64_t>(v);
  }
  bool neg = (bits >> (flt.exp_bits + flt.mant_bits)) != 0;
  int exp = static_cast<int>(bits >> flt.mant_bits) & ((1 << flt.exp_bits) - 1);
  std::uint64_t mant = bits & ((std::uint64_t{1} << flt.mant_bits) - 1);
  if (exp == (1 << flt.exp_bits) - 1) {
    out += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
    return;
  }
  // Denormals have no implicit leading bit and share the exponent of the smallest normal numbers,
  // hence 1 instead of 0.
  if (exp == 0) {
    ++exp;  // denormal
  } else {
    mant |= std::uint64_t{1} << flt.mant_bits;
  }
  exp += flt.bias;
  if (fmt == 'b') {
    FmtB(out, neg, mant, exp, flt);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, neg, mant, exp, flt);
    return;
  }
  double abs_value = v < 0 ? -v : v;
  if (bit_size == 32) abs_value = static_cast<float>(abs_value);
  bool shortest = prec < 0;
  SmallBuffer small;
  std::string big;
  Decimal d;
  if (shortest) {
    if (abs_value != 0) d = ShortestDigits(abs_value, bit_size, small);
    // Sets prec so that no digit is cut or padded: 123.45 has nd 5 and dp 3, which gives 4
    // decimals for 'e' and 2 for 'f'.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(d.nd - 1, 0); break;
      case 'f': prec = std::max(d.nd - d.dp, 0); break;
      default: prec = d.nd; break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        if (abs_value != 0) d = FixedDigits(abs_value, prec + 1, small, big);
        break;
      case 'f': {
        // Fixed decimals: std::to_chars rounds the exact binary value like
        // Go's decimal rounding does.
        if (neg) out += '-';
        std::string buf(static_cast<std::size_t>(prec) + 340, '\0');
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), abs_value, std::chars_format::fixed, prec);
        out.append(buf.data(), r.ptr);
        return;
      }
      default:
        // The general form counts significant digits, and FixedDigits needs at least one.
        if (prec == 0) prec = 1;
        if (abs_value != 0) d = FixedDigits(abs_value, prec, small, big);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, d, prec);
      return;
    default: {
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // The shortest form uses precision 6 for the choice of exponent form.
      if (shortest) eprec = 6;
      // In shortest form 100000 has exp10 5 and prints in full, while 1000000 has 6 and prints
      // 1e+06. At the small end 0.0001 stays fixed and 0.00001 becomes 1e-05.
      int exp10 = d.dp - 1;
      if (exp10 < -4 || exp10 >= eprec) {
        if (prec > d.nd) prec = d.nd;
        FmtE(out, neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
        return;
      }
      // Drops trailing zeros: 123.45 with prec 10 has prec cut to nd 5, and minus dp 3 that leaves
      // two decimals.
      if (prec > d.dp) prec = d.nd;
      FmtF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  while (!s.empty()) {
    DecodedRune r{static_cast<unsigned char>(s[0]), 1};
    if (r.rune >= 0x80) r = DecodeRune(s);
    // The size test keeps a real U+FFFD in the text from being written as a raw byte; a malformed
    // byte keeps its value as \x and two digits.
    if (r.size == 1 && r.rune == kRuneError) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, r.rune, '"', ascii_only);
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

// True when s can stand unchanged between backquotes, where nothing can be escaped. Tab is the one
// control character below a space that is allowed; a newline is refused, and an empty s passes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.rune == 0xFEFF) return false;  // byte order marks are invisible
      continue;
    }
    if (r.rune == kRuneError) return false;
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) return false;
  }
  return true;
}

// base is taken literally, with no prefix detection or digit separators; it must be positive, and
// the digits reach up to 36. bit_size must be from 1 to 64. `fail` always throws, so the code
// after a call to it may rely on the check.
std::int64_t ParseInt(std::string_view s, int base, int bit_size) {
  const auto fail = [&](const char* why) {
    std::string text = "strconv.ParseInt: parsing ";
    AppendQuote(text, s);
    text += ": ";
    text += why;
    throw NumError(text);
  };
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) fail("invalid syntax");
  // As the platform does: digits first read as an unsigned number of bit_size
  // bits (overflow there stops at once), then the signed range checked.
  const std::uint64_t max_unsigned = bit_size >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bit_size) - 1;
  std::uint64_t n = 0;
  for (const char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      fail("invalid syntax");
    }
    if (d >= base) fail("invalid syntax");
    const auto ud = static_cast<std::uint64_t>(d);
    // Tests before multiplying, so n cannot wrap. With 8 bits and base 10, "256" reaches n = 25
    // and d = 6, and 25 > (255 - 6) / 10 = 24 fails. Since this stops at once, "300x" is reported
    // as out of range, not as bad syntax.
    if (n > (max_unsigned - ud) / static_cast<std::uint64_t>(base)) fail("value out of range");
    n = n * static_cast<std::uint64_t>(base) + ud;
  }
  // The negative side reaches one further: with 8 bits -128 passes and 128 fails.
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (negative ? n > cutoff : n >= cutoff) fail("value out of range");
  // Negating while unsigned avoids signed overflow for the smallest value, whose magnitude 1<<63
  // does not fit an int64_t.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

}  // namespace service::util::strconv
