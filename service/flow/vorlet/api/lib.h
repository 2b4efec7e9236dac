// The utility object that every script runtime carries as the global `apilib`.
#pragma once

#include <cstdint>

namespace service::flow::vorlet::api {

class Lib {
 public:
  // Sleeps the calling thread for `milliseconds`; zero or less returns at once.
  void SleepMill(std::int64_t milliseconds) const;
};

}  // namespace service::flow::vorlet::api
