// Time values (instants) inside a Value, which has no kind of its own for
// them: a binary with subtype kTimeSubtype holding the microseconds since the
// epoch (8 bytes, big-endian). Decoded JSON never holds one, and a binary
// without that subtype stays bytes. JSON text writes a time value as the
// platform writes a time (RFC 3339 with the local offset); %v prints its
// "2006-01-02 15:04:05 -0700 MST" form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/json/value.h"

namespace service::json {

inline constexpr std::uint8_t kTimeSubtype = 0x74;

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

Value TimeValue(TimePoint t);
bool IsTimeValue(const Value& v);
// The instant of a time value (IsTimeValue must hold).
TimePoint GetTimeValue(const Value& v);

// "2024-05-15T00:00:00+08:00", the fraction only when not zero, "Z" at offset 0.
std::string TimeRFC3339(TimePoint t);
// "2024-05-15 00:00:00 +0800 CST", the fraction only when not zero.
std::string TimeString(TimePoint t);

}  // namespace service::json
