/*
 * Turns nanosecond counts into text such as "1m30s", parses such text, and decodes either form
 * from JSON. String picks the unit by magnitude and leaves the decimals to AppendFraction;
 * ParseDuration adds up number-and-unit pairs, throwing at the first part it can't read. Read
 * accepts text only from a weak decoder, trying a bare integer before ParseDuration; any other
 * node is read as an int64.
 */
#include "service/json/duration.h"

#include <cmath>
#include <stdexcept>

namespace service::json {
namespace {

// Appends v / 10^prec with the fraction's trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits come off the low end, so each goes in front of the last. Zeros are skipped only until a
  // nonzero digit is seen: 1050 with prec 3 drops the 0, keeps 5 and the inner 0, and gives
  // "1.05".
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    if (printed || digit != '0') {
      printed = true;
      frac.insert(frac.begin(), digit);
    }
    v /= 10;
  }
  out += std::to_string(v);
  if (printed) {
    out += '.';
    out += frac;
  }
}

[[noreturn]] void Invalid(std::string_view why, std::string_view text) {
  throw std::runtime_error("time: " + std::string(why) + "\"" + std::string(text) + "\"");
}

}  // namespace

std::string Duration::String() const {
  const std::int64_t d = count();
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Negating as unsigned also gives the magnitude of the smallest int64, which has no positive
  // int64 counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  std::string out;
  if (u < 1000000000) {
    // Below a second: ns, µs or ms with a fraction.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    std::string secs;
    // Takes the part below a minute: 90500000000 leaves 30500000000, written "30.5", and one
    // minute, so the result is "1m30.5s".
    AppendFraction(secs, u % 60000000000ULL, 9);
    u /= 60000000000ULL;
    if (u > 0) {
      const std::uint64_t minutes = u % 60;
      const std::uint64_t hours = u / 60;
      // Minutes are written even when zero, so an hour is "1h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h";
      out += std::to_string(minutes) + "m";
    }
    out += secs + "s";
  }
  return neg ? "-" + out : out;
}

Duration ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) Invalid("invalid duration ", text);
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0 || s.substr(0, i) == ".") Invalid("invalid duration ", text);
    const std::string number(s.substr(0, i));
    if (number.find('.') != number.rfind('.')) Invalid("invalid duration ", text);
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    if (j == 0) Invalid("missing unit in duration ", text);
    const std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else throw std::runtime_error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                                  std::string(text) + "\"");
    // "1m30s" adds 60e9 and 30e9. The sum is checked after each term, before the rounding to int64
    // below.
    total += std::strtold(number.c_str(), nullptr) * scale;
    if (total > 9223372036854775807.0L) Invalid("invalid duration ", text);
  }
  const auto ns = static_cast<std::int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

void Codec<Duration>::Read(Decoder& d, NodeId n, Duration& out) {
  if (d.weak() && d.Kind(n) == NodeKind::kString) {
    std::string text;
    d.ReadString(n, text);
    std::int64_t ns = 0;
    // The number must span the whole text: "30" is 30 nanoseconds, while "30s" stops at the "s"
    // and goes to ParseDuration.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), ns);
    if (text.empty()) {
      out = Duration(0);
    } else if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) {
      out = Duration(ns);
    } else {
      try {
        out = ParseDuration(text);
      } catch (const std::runtime_error&) {
        d.TypeError(n, "time.Duration");
      }
    }
    return;
  }
  std::int64_t ns = 0;
  Codec<std::int64_t>::Read(d, n, ns);
  out = Duration(ns);
}

}  // namespace service::json
