// A span of time in nanoseconds, the type of duration settings. JSON holds it
// as integer nanoseconds; %v prints it the platform's way ("1m30s", "500ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/json/codec.h"

namespace service::json {

struct Duration : std::chrono::nanoseconds {
  using std::chrono::nanoseconds::nanoseconds;
  constexpr Duration() : std::chrono::nanoseconds(0) {}
  constexpr Duration(std::chrono::nanoseconds d) : std::chrono::nanoseconds(d) {}  // NOLINT: implicit on purpose

  std::string String() const;
};

// Parses "300ms", "1.5h", "2h45m", "-1m30s" (units ns, us, µs, ms, s, m, h);
// throws std::runtime_error `time: invalid duration "<text>"` (or "unknown
// unit", "missing unit") otherwise. A bare "0" is zero.
Duration ParseDuration(std::string_view text);

template <>
struct Codec<Duration> {
  static void Write(Encoder& e, const Duration& v) { Codec<std::int64_t>::Write(e, v.count()); }
  // Weak decoding also takes a text: a duration, or a bare number of nanoseconds.
  static void Read(Decoder& d, NodeId n, Duration& out);
  static bool IsEmpty(const Duration& v) { return v.count() == 0; }
  static std::string TypeName() { return "time.Duration"; }
};

}  // namespace service::json
