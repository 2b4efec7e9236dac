// Calendar functions in the local time zone (the process's TZ). Every result
// is built from calendar fields with a zero fraction of a second; a field
// outside its range carries into the next larger unit, for any amount (month
// 13 is January of the next year, day 0 the last day of the month before,
// hour -1 23:00 of the day before). Nothing here fails on such input: a
// result beyond the representable years (about ±292000) is held at the edge.
//
// The functions without a reference time read the clock they are given (the
// system clock by default), so tests and callers that need one "now" for a
// whole computation pass a fixed one. Pure functions otherwise, safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace service::util::timex {

// An instant, to the microsecond (the precision of the SQL servers), with
// room for far years.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Gives the current instant.
using Clock = std::function<Time()>;
const Clock& SystemClock();
// A clock that always reads `t`.
Clock FixedClock(Time t);

// Counts added or multiplied, held at the int64 range instead of wrapping
// (callers pass counts from user text straight into calendar fields).
inline std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// A time zone: the host's local zone, or a fixed offset east of UTC.
class Location {
 public:
  static Location Local();
  static Location UTC();
  static Location Fixed(std::int32_t offset_seconds);

  // The zone's offset east of UTC at the instant `unix_seconds`.
  std::int64_t OffsetAt(std::int64_t unix_seconds) const;
  bool IsLocal() const { return local_; }

 private:
  bool local_ = true;
  std::int32_t offset_ = 0;
};

// Calendar fields of an instant in a zone; Weekday is 1 (Monday) to 7 (Sunday).
struct Civil {
  std::int64_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::int64_t Weekday = 0;
  std::int64_t Microsecond = 0;
};
Civil ToCivil(Time t, const Location& loc = Location::Local());

// Normalised construction: the instant of the given fields in `loc`, fraction
// zero. A wall time skipped by a change of offset reads with the offset
// before the change (a skipped midnight is the instant its day begins); one
// that occurs twice is its first instant.
Time Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
          std::int64_t second, const Location& loc = Location::Local());

// `t` moved by `seconds`, held at the representable edge.
Time AddSeconds(Time t, std::int64_t seconds);

// "YYYY-MM-DD hh:mm:ss" in the local zone; the fraction is dropped.
std::string FormatDateTime(Time t);

// Clock functions.
// Today at (current hour - i):00:00.
Time GetLastServeralHoursFromZero(std::int64_t i, const Clock& clock = SystemClock());
// Today at current hour:(current minute - i):00.
Time GetLastServeralMinuteFromZero(std::int64_t i, const Clock& clock = SystemClock());
// 00:00:00 of the day i days after today.
Time GetUnixToNewTimeDay(std::int64_t i, const Clock& clock = SystemClock());
// 00:00:00 on day 1 of month (current month - month) of year (current year - i).
Time GetUnixToOldYearTime(std::int64_t i, std::int64_t month, const Clock& clock = SystemClock());

// Functions of a reference time: its local calendar fields, moved.
Time GetFutureDayTimeSpecific(Time referTime, std::int64_t i, std::int64_t hour, std::int64_t minute,
                              std::int64_t second);
Time GetFutureMinuteTimeSpecific(Time referTime, std::int64_t i, std::int64_t second);
Time GetFutureHourTimeSpecific(Time referTime, std::int64_t i, std::int64_t minute, std::int64_t second);
Time GetFutureMonthTimeSpecific(Time referTime, std::int64_t i, std::int64_t day, std::int64_t hour,
                                std::int64_t minute, std::int64_t second);
Time GetFutureYearTimeSpecific(Time referTime, std::int64_t i, std::int64_t month, std::int64_t day,
                               std::int64_t hour, std::int64_t minute, std::int64_t second);
Time GetFutureDayTime(Time referTime, std::int64_t i);
Time GetFutureMinuteTime(Time referTime, std::int64_t i);
Time GetFutureHourTime(Time referTime, std::int64_t i);
Time GetFutureMonthTime(Time referTime, std::int64_t i);
Time GetFutureYearTime(Time referTime, std::int64_t i);

}  // namespace service::util::timex
