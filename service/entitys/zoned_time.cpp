/*
 * Converts between a ZonedTime and RFC 3339 text, and plugs that text into the JSON codec. Writing
 * turns the instant into civil fields at the stored offset; reading checks the text piece by
 * piece, builds the instant and keeps the offset it was written with. JSON uses the form with a
 * fraction, at most microseconds. Any malformed text ends in Bad, which throws, so no partly read
 * time is returned.
 */
#include "service/entitys/zoned_time.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace service::entitys {

namespace timex = util::timex;

ZonedTime ZonedTime::Local(timex::Time t) {
  // floor rounds down before 1970 too: half a second before the epoch gives -1, where a plain cast
  // would give 0 and ask for the offset of the wrong second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return ZonedTime{t, static_cast<std::int32_t>(timex::Location::Local().OffsetAt(seconds))};
}

ZonedTime ZonedTime::UTC(timex::Time t) { return ZonedTime{t, 0}; }

namespace {

std::string Format(const ZonedTime& t, bool fraction) {
  const timex::Civil c = timex::ToCivil(t.Instant, timex::Location::Fixed(t.Offset));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(c.Year),
                        static_cast<long long>(c.Month), static_cast<long long>(c.Day),
                        static_cast<long long>(c.Hour), static_cast<long long>(c.Minute),
                        static_cast<long long>(c.Second));
  std::string out(buf, static_cast<std::size_t>(n));
  // 120000 microseconds become ".120000" and then ".12". The test for zero also guarantees that
  // the trimming loop meets a nonzero digit and stops.
  if (fraction && c.Microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.Microsecond));
    std::string digits(buf, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (t.Offset == 0) return out + "Z";
  // The sign is written separately, so the division works on a positive number: -19800 gives 5 and
  // 30, hence "-05:30".
  const int offset = t.Offset < 0 ? -t.Offset : t.Offset;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.Offset < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
  return out + std::string(buf, static_cast<std::size_t>(n));
}

[[noreturn]] void Bad(std::string_view text) {
  throw std::runtime_error("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
}

// Reads exactly count digits, with no sign or blank allowed, and checks the length first so that
// indexing stays inside the text.
std::int64_t Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) Bad(text);
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') Bad(text);
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

void Expect(std::string_view text, std::size_t at, std::string_view chars) {
  if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) Bad(text);
}

}  // namespace

std::string FormatRFC3339(const ZonedTime& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const ZonedTime& t) { return Format(t, true); }

ZonedTime ParseRFC3339(std::string_view text) {
  const std::int64_t year = Digits(text, 0, 4);
  Expect(text, 4, "-");
  const std::int64_t month = Digits(text, 5, 2);
  Expect(text, 7, "-");
  const std::int64_t day = Digits(text, 8, 2);
  Expect(text, 10, "Tt ");
  const std::int64_t hour = Digits(text, 11, 2);
  Expect(text, 13, ":");
  const std::int64_t minute = Digits(text, 14, 2);
  Expect(text, 16, ":");
  const std::int64_t second = Digits(text, 17, 2);
  // Day 31 passes here for every month; the check after the conversion catches the short ones. A
  // leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) Bad(text);
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the sixth are read but dropped, not rounded.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) Bad(text);
    // Scales a short fraction to microseconds: ".5" gives 5, then five more factors of ten make
    // 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  std::int32_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else {
    Expect(text, at, "+-");
    const int sign = text[at] == '-' ? -1 : 1;
    const std::int64_t oh = Digits(text, at + 1, 2);
    Expect(text, at + 3, ":");
    const std::int64_t om = Digits(text, at + 4, 2);
    offset = static_cast<std::int32_t>(sign * (oh * 3600 + om * 60));
    at += 6;
  }
  // Refuses trailing text, such as a second zone after "Z".
  if (at != text.size()) Bad(text);
  const timex::Time t = timex::Date(year, month, day, hour, minute, second, timex::Location::Fixed(offset)) +
                        std::chrono::microseconds(micros);
  // Date carries a day past the month's end into the next month: refuse it.
  if (timex::ToCivil(t, timex::Location::Fixed(offset)).Day != day) Bad(text);
  return ZonedTime{t, offset};
}

}  // namespace service::entitys

namespace service::json {

void Codec<entitys::ZonedTime>::Write(Encoder& e, const entitys::ZonedTime& v) {
  AppendQuoted(e.out, entitys::FormatRFC3339Nano(v), e.escape_html);
}

void Codec<entitys::ZonedTime>::Read(Decoder& d, NodeId n, entitys::ZonedTime& out) {
  if (d.Kind(n) != NodeKind::kString) d.TypeError(n, TypeName());
  std::string text;
  d.ReadString(n, text);
  out = entitys::ParseRFC3339(text);
}

}  // namespace service::json
