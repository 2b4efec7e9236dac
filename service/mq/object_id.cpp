/*
 * Builds the ids from a clock reading, a process-wide random part and an atomic counter that
 * starts at a random value, then writes the twelve bytes as hexadecimal digits.
 */
#include "service/mq/object_id.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace service::mq {

namespace {

struct ProcessPart {
  std::array<std::uint8_t, 5> random{};
  std::uint32_t counter_start = 0;
};

const ProcessPart& Process() {
  // Initialised once even when threads race here, so the ids of one process share the same five
  // bytes.
  static const ProcessPart part = [] {
    ProcessPart p;
    std::random_device rd;
    for (auto& b : p.random) b = static_cast<std::uint8_t>(rd());
    p.counter_start = rd();
    return p;
  }();
  return part;
}

}  // namespace

std::string NewObjectIdHex() {
  static std::atomic<std::uint32_t> counter{Process().counter_start};
  const auto seconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Only the low 24 bits are used: 0xffffff is followed by 0, and the 32-bit wrap falls on the
  // same step.
  const std::uint32_t count = counter.fetch_add(1) & 0xffffffu;

  std::array<std::uint8_t, 12> id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) id[4 + i] = Process().random[i];
  for (int i = 0; i < 3; ++i) id[9 + i] = static_cast<std::uint8_t>(count >> (16 - 8 * i));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (std::uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace service::mq
