// Schedule expressions: six fields (seconds, minutes, hours, day of month,
// month, day of week) or a descriptor ("@daily", "@every 1m30s"), evaluated
// in the machine's local time zone. A Schedule is an immutable value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace service::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first activation strictly after `t`, on a whole second; none when the
  // expression cannot match within five years (e.g. the 30th of February).
  std::optional<TimePoint> Next(TimePoint t) const;

 private:
  friend Schedule ParseSchedule(const std::string& expression);

  // One bit per allowed value of each field.
  std::uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  // Day of month and day of week combine with "or" only when both are restricted.
  bool dom_any_ = false, dow_any_ = false;
  // "@every": a fixed delay in whole seconds instead of the fields.
  std::chrono::seconds every_{0};
};

// Throws std::runtime_error naming what is wrong with `expression`.
Schedule ParseSchedule(const std::string& expression);

}  // namespace service::cron
