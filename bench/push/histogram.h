// Latency histogram in microseconds: exact below 512 µs, then 256 buckets per
// power of two (under 0.4 % error), up to about 12 days. Counts are relaxed
// atomics so one histogram per I/O thread can be read while the threads run.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace bench::push {

class Histogram {
 public:
  static constexpr int kLinear = 512;
  static constexpr int kSub = 256;
  static constexpr int kBuckets = kLinear + (40 - 9) * kSub;

  void Record(std::uint64_t us) { counts_[Index(us)].fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t Count(int bucket) const { return counts_[bucket].load(std::memory_order_relaxed); }

  static int Index(std::uint64_t us) {
    if (us < kLinear) return static_cast<int>(us);
    int e = std::bit_width(us) - 1;  // >= 9
    if (e >= 40) return kBuckets - 1;
    return kLinear + (e - 9) * kSub + static_cast<int>((us >> (e - 8)) & (kSub - 1));
  }

  // The lowest value of a bucket.
  static std::uint64_t Value(int bucket) {
    if (bucket < kLinear) return static_cast<std::uint64_t>(bucket);
    const int e = 9 + (bucket - kLinear) / kSub;
    const std::uint64_t m = static_cast<std::uint64_t>((bucket - kLinear) % kSub);
    return (kSub + m) << (e - 8);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
};

}  // namespace bench::push
