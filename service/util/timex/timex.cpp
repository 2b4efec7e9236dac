/*
 * Converts between instants and calendar fields, and builds the functions that move one field of a
 * date. ToCivil shifts an instant by its zone offset and splits it into fields; Date goes the
 * other way, carrying fields of any size and then finding the offset that holds at that wall time.
 * The Get functions join the two: split the clock's or the reference's instant, change a field,
 * rebuild with Date. Sums saturate and seconds are clamped before they become microseconds, so
 * huge counts end at the edge and do not wrap.
 */
#include "service/util/timex/timex.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace service::util::timex {
namespace {

using std::int64_t;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Used below as kMin + 1, the lowest count whose negation still fits an int64.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Whole seconds that fit a Time, with a day to spare for zone offsets.
constexpr int64_t kMaxSeconds = kMax / 1'000'000 - 86'400;
constexpr int64_t kMinSeconds = -kMaxSeconds;
// Years well beyond kMaxSeconds, small enough for the day count below.
constexpr int64_t kMaxYears = 1'000'000;

// Rounds down where plain division rounds towards zero: -1 / 86400 is 0, but FloorDiv gives -1,
// the day before the epoch. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day is the last day of its year and shifts no
  // month after it.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// The clamp must come first: the conversion to microseconds multiplies by a million and would
// overflow on a larger count.
Time FromUnixSeconds(int64_t s) {
  s = std::clamp(s, kMinSeconds, kMaxSeconds);
  return Time(std::chrono::seconds(s));
}

// Floors, so half a second before the epoch belongs to second -1 and the fraction left over is
// never negative.
int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// The fields of `unix_seconds` shifted by `offset`, read as UTC.
Civil CivilOfUnix(int64_t local_seconds) {
  const int64_t days = FloorDiv(local_seconds, 86'400);
  // In 0..86399 for times before 1970 too: second -1 gives day -1 and 86399, which is 23:59:59.
  const int64_t secs = local_seconds - days * 86'400;
  // Inverse of DaysFromCivil.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing: one per 1460 days, given back per 36524, and one for
  // the last day of the 400 years, which would otherwise count as a year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so 10 and 11 are January and February of the next calendar
  // year.
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.Day = doy - (153 * mp + 2) / 5 + 1;
  c.Month = mp < 10 ? mp + 3 : mp - 9;
  c.Year = yoe + era * 400 + (c.Month <= 2 ? 1 : 0);
  c.Hour = secs / 3600;
  c.Minute = secs / 60 % 60;
  c.Second = secs % 60;
  // 1970-01-01 was a Thursday (4).
  const int64_t wd = (days % 7 + 7 + 3) % 7;  // 0 is Monday
  c.Weekday = wd + 1;
  return c;
}

}  // namespace

// Built once, at the first call, and alive until exit, so the reference can serve as a default
// argument.
const Clock& SystemClock() {
  static const Clock clock = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  return clock;
}

Clock FixedClock(Time t) {
  return [t] { return t; };
}

Location Location::Local() { return Location(); }

Location Location::UTC() { return Fixed(0); }

Location Location::Fixed(std::int32_t offset_seconds) {
  Location l;
  l.local_ = false;
  l.offset_ = offset_seconds;
  return l;
}

// Takes an instant, not a wall time; Date has to guess an instant first and then check it here. A
// failed local conversion counts as offset 0.
int64_t Location::OffsetAt(int64_t unix_seconds) const {
  if (!local_) return offset_;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

Civil ToCivil(Time t, const Location& loc) {
  const int64_t unix = UnixSeconds(t);
  // The offset is looked up at the true instant, and only then added.
  Civil c = CivilOfUnix(unix + loc.OffsetAt(unix));
  c.Microsecond = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  return c;
}

// Folds all fields into one count of wall-clock seconds, then turns that into an instant by trying
// the offsets in force around it.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
          const Location& loc) {
  // Months carry into years first, so that the day count starts in range.
  const int64_t months = SatAdd(SatMul(year, 12), SatAdd(month, -1));
  // Month 0 of 2024 is 24287 months: year 2023, and the next line gives month 12.
  const int64_t y = std::clamp(FloorDiv(months, 12), -kMaxYears, kMaxYears);
  const int64_t m = (months % 12 + 12) % 12 + 1;  // no product: months may be saturated
  // Counts on from the first of the month, so 31 February 2024 is 30 days after 1 February, 2
  // March.
  int64_t days = SatAdd(DaysFromCivil(y, m, 1), SatAdd(day, -1));
  int64_t local = SatMul(days, 86'400);
  local = SatAdd(local, SatMul(hour, 3600));
  local = SatAdd(local, SatMul(minute, 60));
  local = SatAdd(local, second);
  // Leaves room for the day added or taken and the offsets subtracted below.
  local = std::clamp(local, kMinSeconds, kMaxSeconds);
  // The offsets a day either side bracket any change of offset near the
  // wall time (no zone is more than a day off UTC). A wall time that occurs
  // twice is its first instant; one that does not occur (skipped forward)
  // is read with the offset before the change, so a skipped midnight is
  // the instant the day begins, west of UTC as east.
  const int64_t before = loc.OffsetAt(SatAdd(local, -86'400));
  const int64_t after = loc.OffsetAt(SatAdd(local, 86'400));
  // The larger offset gives the earlier instant, so trying it first picks the first of two equal
  // wall times.
  const int64_t early = local - std::max(before, after);
  const int64_t late = local - std::min(before, after);
  int64_t unix = local - before;
  // An offset is right if it is in force at the instant it leads to. In central Europe 02:30 on 31
  // March 2024 lies in the gap: +2 leads to 00:30 UTC, where +1 holds, and +1 leads to 01:30 UTC,
  // where +2 holds. Neither fits, so the offset before the change stays and the time reads 03:30.
  if (loc.OffsetAt(early) == std::max(before, after)) {
    unix = early;
  } else if (loc.OffsetAt(late) == std::min(before, after)) {
    unix = late;
  }
  return FromUnixSeconds(unix);
}

// Moves the whole seconds and puts the fraction back, at the edge too, where the spare day has
// room for it.
Time AddSeconds(Time t, int64_t seconds) {
  const int64_t unix = std::clamp(SatAdd(UnixSeconds(t), seconds), kMinSeconds, kMaxSeconds);
  return Time(std::chrono::seconds(unix)) + (t - std::chrono::floor<std::chrono::seconds>(t));
}

std::string FormatDateTime(Time t) {
  const Civil c = ToCivil(t);
  char buf[64];
  // The sign is printed apart so that the padding counts digits only: year -5 is "-0005".
  const char* sign = c.Year < 0 ? "-" : "";
  std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lld %02lld:%02lld:%02lld", sign,
                static_cast<long long>(c.Year < 0 ? -c.Year : c.Year), static_cast<long long>(c.Month),
                static_cast<long long>(c.Day), static_cast<long long>(c.Hour), static_cast<long long>(c.Minute),
                static_cast<long long>(c.Second));
  return buf;
}

Time GetLastServeralHoursFromZero(int64_t i, const Clock& clock) {
  const Civil c = ToCivil(clock());
  // The lowest int64 has no negation, so i is raised by one there before the minus.
  return Date(c.Year, c.Month, c.Day, SatAdd(c.Hour, -std::max(i, kMin + 1)), 0, 0);
}

Time GetLastServeralMinuteFromZero(int64_t i, const Clock& clock) {
  const Civil c = ToCivil(clock());
  return Date(c.Year, c.Month, c.Day, c.Hour, SatAdd(c.Minute, -std::max(i, kMin + 1)), 0);
}

Time GetUnixToNewTimeDay(int64_t i, const Clock& clock) {
  const Civil c = ToCivil(clock());
  return Date(c.Year, c.Month, SatAdd(c.Day, i), 0, 0, 0);
}

Time GetUnixToOldYearTime(int64_t i, int64_t month, const Clock& clock) {
  const Civil c = ToCivil(clock());
  // Going back 12 months from March asks for month -9, which Date carries to March of the year
  // before.
  return Date(SatAdd(c.Year, -std::max(i, kMin + 1)), SatAdd(c.Month, -std::max(month, kMin + 1)), 1, 0, 0, 0);
}

Time GetFutureDayTimeSpecific(Time referTime, int64_t i, int64_t hour, int64_t minute, int64_t second) {
  const Civil c = ToCivil(referTime);
  return Date(c.Year, c.Month, SatAdd(c.Day, i), hour, minute, second);
}

Time GetFutureMinuteTimeSpecific(Time referTime, int64_t i, int64_t second) {
  const Civil c = ToCivil(referTime);
  return Date(c.Year, c.Month, c.Day, c.Hour, SatAdd(c.Minute, i), second);
}

Time GetFutureHourTimeSpecific(Time referTime, int64_t i, int64_t minute, int64_t second) {
  const Civil c = ToCivil(referTime);
  return Date(c.Year, c.Month, c.Day, SatAdd(c.Hour, i), minute, second);
}

// The day is not cut to the length of the month: day 31 in February runs over into March.
Time GetFutureMonthTimeSpecific(Time referTime, int64_t i, int64_t day, int64_t hour, int64_t minute,
                                int64_t second) {
  const Civil c = ToCivil(referTime);
  return Date(c.Year, SatAdd(c.Month, i), day, hour, minute, second);
}

Time GetFutureYearTimeSpecific(Time referTime, int64_t i, int64_t month, int64_t day, int64_t hour,
                               int64_t minute, int64_t second) {
  const Civil c = ToCivil(referTime);
  return Date(SatAdd(c.Year, i), month, day, hour, minute, second);
}

// Steps by calendar day, not by 24 hours, so the result stays at the start of a day across a
// change of offset.
Time GetFutureDayTime(Time referTime, int64_t i) { return GetFutureDayTimeSpecific(referTime, i, 0, 0, 0); }

Time GetFutureMinuteTime(Time referTime, int64_t i) { return GetFutureMinuteTimeSpecific(referTime, i, 0); }

Time GetFutureHourTime(Time referTime, int64_t i) { return GetFutureHourTimeSpecific(referTime, i, 0, 0); }

// Day 1 exists in every month, so moving on from 31 January cannot skip February.
Time GetFutureMonthTime(Time referTime, int64_t i) { return GetFutureMonthTimeSpecific(referTime, i, 1, 0, 0, 0); }

Time GetFutureYearTime(Time referTime, int64_t i) {
  const Civil c = ToCivil(referTime);
  return Date(SatAdd(c.Year, i), 1, 1, 0, 0, 0);
}

}  // namespace service::util::timex
