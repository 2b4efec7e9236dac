/*
 * A blocking pause built on the standard thread sleep, which nothing here can cut short.
 */
#include "service/flow/vorlet/api/lib.h"

#include <chrono>
#include <thread>

namespace service::flow::vorlet::api {

void Lib::SleepMill(std::int64_t milliseconds) const {
  if (milliseconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace service::flow::vorlet::api
