/*
 * Builds the start timestamps of flow runs from a millisecond time, a process value and a counter.
 * Both random parts are read once, on the first call that needs them. After that each timestamp
 * takes one atomic step of the counter.
 */
#include "service/flow/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace service::flow::uu_time {

namespace {

// Not atomic: it is written inside call_once, and readers pass through Init first.
std::uint8_t processUnique = 0;
std::atomic<std::uint32_t> objectIDCounter{0};
std::once_flag initialised;

void readRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot initialize objectid package with crypto.rand.Reader: ") +
                               std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

// If a read throws, call_once leaves the flag unset and the next call tries again.
void initOnce() {
  std::uint8_t unique = 0;
  readRandom(&unique, 1);
  unsigned char b[4];
  readRandom(b, 4);
  processUnique = unique;
  objectIDCounter.store(static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                        static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]));
}

}  // namespace

void Init() { std::call_once(initialised, initOnce); }

std::int64_t GetFromTimestamp(util::timex::Time timestamp) {
  Init();
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(timestamp).time_since_epoch().count();
  const std::int64_t p = processUnique % 99;
  // At most 98 × 10,000 + 9,998 = 989,998 is added, so the millisecond digits are never touched.
  const std::int64_t c = (objectIDCounter.fetch_add(1, std::memory_order_relaxed) + 1u) % 9999u;
  return ms * 1000000 + p * 10000 + c;
}

namespace detail {
void SetState(std::uint8_t process, std::uint32_t counter) {
  // Run first, or a later Init would overwrite the values set here.
  Init();
  processUnique = process;
  objectIDCounter.store(counter);
}
}  // namespace detail

std::int64_t GetTime() { return GetFromTimestamp(util::timex::SystemClock()()); }

}  // namespace service::flow::uu_time
