// The `Trace` section: whether spans are exported. Header-only.
#pragma once

#include <tuple>

#include "service/json/record.h"

namespace service::tr {

struct Trace {
  bool Enable = false;

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Trace, Enable, "Enable")); }
};

}  // namespace service::tr
