/*
 * Packs an instant into an eight-byte binary Value and back, and prints instants as text in the
 * process's local time zone. Both text forms first split the instant into calendar fields and
 * leftover microseconds, then share the code for date and fraction and differ in the separator and
 * the offset.
 */
#include "service/json/time_value.h"

#include <time.h>

#include <cstdio>

namespace service::json {
namespace {

struct LocalFields {
  struct tm tm {};
  long micros = 0;
};

LocalFields Local(TimePoint t) {
  // Rounding down keeps micros in 0..999999 before the epoch too: -1 microsecond is second -1 with
  // micros 999999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalFields f;
  f.micros = static_cast<long>((t - secs).count());
  const time_t unix = static_cast<time_t>(secs.time_since_epoch().count());
  if (localtime_r(&unix, &f.tm) == nullptr) f.tm = {};
  return f;
}

// Date, a separator, the time and the fraction without trailing zeros.
std::string DateTime(const LocalFields& f, char separator) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", f.tm.tm_year + 1900, f.tm.tm_mon + 1,
                f.tm.tm_mday, separator, f.tm.tm_hour, f.tm.tm_min, f.tm.tm_sec);
  std::string out = buf;
  if (f.micros != 0) {
    // Padding to six digits keeps the place value: 50000 gives .050000, then .05. As micros is not
    // zero here, the stripping stops at a digit before it reaches the point.
    std::snprintf(buf, sizeof buf, ".%06ld", f.micros);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

std::string Offset(long offset, bool colon) {
  // The sign is kept apart from the hours, which may be zero: -1800 prints as -00:30.
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[48];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, offset / 3600, offset / 60 % 60);
  return buf;
}

}  // namespace

Value TimeValue(TimePoint t) {
  // Unsigned wraparound carries instants before the epoch: -1 becomes eight 0xFF bytes, and
  // GetTimeValue's cast to signed restores it.
  const auto n = static_cast<std::uint64_t>(t.time_since_epoch().count());
  Value::binary_t::container_type bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  return Value::binary(std::move(bytes), kTimeSubtype);
}

bool IsTimeValue(const Value& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kTimeSubtype && b.size() == 8;
}

TimePoint GetTimeValue(const Value& v) {
  std::uint64_t n = 0;
  for (const std::uint8_t byte : v.get_binary()) n = n << 8 | byte;
  return TimePoint(std::chrono::microseconds(static_cast<std::int64_t>(n)));
}

std::string TimeRFC3339(TimePoint t) {
  const LocalFields f = Local(t);
  return DateTime(f, 'T') + (f.tm.tm_gmtoff == 0 ? std::string("Z") : Offset(f.tm.tm_gmtoff, true));
}

std::string TimeString(TimePoint t) {
  const LocalFields f = Local(t);
  std::string out = DateTime(f, ' ') + " " + Offset(f.tm.tm_gmtoff, false);
  if (f.tm.tm_zone != nullptr && *f.tm.tm_zone != '\0') out += std::string(" ") + f.tm.tm_zone;
  return out;
}

}  // namespace service::json
