// The unique start timestamp of a flow run: the current millisecond, a
// per-process random value and a counter in one signed 64-bit number, read
// as nanoseconds since the Unix epoch.
//
// Threads: Init runs once at start-up; GetTime and GetFromTimestamp are safe
// from any thread, take no lock and allocate nothing (one atomic add).
#pragma once

#include <cstdint>

#include "service/util/timex/timex.h"

namespace service::flow::uu_time {

// Reads the process value and the counter's start from the system's
// cryptographic random source. Throws std::runtime_error "cannot initialize
// objectid package with crypto.rand.Reader: <cause>" when it cannot be read.
// GetTime calls it on first use when start-up did not.
void Init();

// ms × 1,000,000 + (process value mod 99) × 10,000 + (counter mod 9999).
std::int64_t GetFromTimestamp(util::timex::Time timestamp);
std::int64_t GetTime();

namespace detail {
// Tests: sets the process value and the counter (after Init).
void SetState(std::uint8_t process, std::uint32_t counter);
}  // namespace detail

}  // namespace service::flow::uu_time
