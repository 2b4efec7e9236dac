#include "service/util/formatx/dynamic_time.h"

#include <stdexcept>

namespace service::util::formatx {

// Placeholder until the resolution lands: filters pass through unchanged.
DynamicTime GenerateDynamicFormatTime(timex::Time, const std::string&) {
  throw std::runtime_error("dynamic time expressions are not built yet");
}

void FormatDynamicTimeRangeMap(json::Value&, const ColumnTypes&, const timex::Clock&) {}

void FormatDynamicTimeLoopMap(json::Value&, const timex::Clock&) {}

}  // namespace service::util::formatx
