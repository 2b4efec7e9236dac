// The script runtime's settings: the `Script` section of the service
// configuration. A value left at 0 keeps the runtime's default.
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>

#include "service/flow/vorlet/vorlet.h"
#include "service/json/record.h"

namespace service::flow::vorlet {

struct Config {
  std::uint64_t HandlerTimeout = 0;  // milliseconds a script run or handler call may take
  std::uint64_t HeapLimit = 0;       // MiB one runtime may hold, buffers and strings included (below 4096)
  std::uint64_t HeapTotal = 0;       // MiB all runtimes together may hold beyond their libraries (8 heap limits)
  std::uint64_t MaxRuntimes = 0;     // runtimes the cache keeps

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, HandlerTimeout, "handlerTimeout"),
                           JSON_FIELD(Config, HeapLimit, "heapLimit"),
                           JSON_FIELD(Config, HeapTotal, "heapTotal"),
                           JSON_FIELD(Config, MaxRuntimes, "maxRuntimes"));
  }

  // The runtime options these settings give. Throws std::invalid_argument
  // for a heap limit the runtime cannot take, or a total below it.
  Options ToOptions() const {
    Options o;
    if (HandlerTimeout != 0) o.HandlerTimeout = std::chrono::milliseconds(HandlerTimeout);
    if (HeapLimit != 0) {
      if (HeapLimit >= 4096) throw std::invalid_argument("Script.heapLimit must be below 4096 (MiB)");
      o.HeapLimit = static_cast<std::uint32_t>(HeapLimit << 20);
    }
    if (HeapTotal != 0) {
      if (HeapTotal < o.HeapLimit >> 20) throw std::invalid_argument("Script.heapTotal must not be below Script.heapLimit");
      if (HeapTotal > (SIZE_MAX >> 20)) throw std::invalid_argument("Script.heapTotal is too large");
      o.HeapTotal = static_cast<std::size_t>(HeapTotal << 20);
    }
    if (MaxRuntimes != 0) o.MaxRuntimes = static_cast<std::size_t>(MaxRuntimes);
    return o;
  }
};

}  // namespace service::flow::vorlet
