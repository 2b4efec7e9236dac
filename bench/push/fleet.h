// The subscriber side: N websocket clients on one io_context run by a few
// threads. Each client is a coroutine on a strand of its own; it only reads.
// Counters and histograms are atomics, read by the main thread while the I/O
// threads run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/push/histogram.h"

namespace bench::push {

struct Target {
  std::string host;
  std::string port;
  std::string kind;     // path segment after /core/ws/
  std::string project;  // "x-request-project", as header and URL parameter
  std::string token;    // bare token; sent as "Bearer <token>" (header and "token" parameter)
  // When given, client i uses tokens[i % size] instead of `token`.
  std::vector<std::string> tokens;
  std::string query;  // the URL parameter "query", when not empty
  // When given, client i uses queries[i % size] instead of `query`.
  std::vector<std::string> queries;
};

struct Totals {
  std::uint64_t frames = 0;        // data frames of measured events
  std::uint64_t warm_frames = 0;   // frames of warm-up events
  std::uint64_t other_frames = 0;  // anything else (error frames, unknown ids)
  std::int64_t last_frame_ns = 0;  // steady clock of the latest measured frame
  int open = 0;
  int open_reading = 0;  // open and not stalled
  int open_failed = 0;
  int closed = 0;  // connections that ended while the run was on
  int warmed = 0;  // reading clients that have seen a warm-up frame
  std::string first_error;  // first handshake failure, close or odd frame
};

class Fleet {
 public:
  explicit Fleet(int threads);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Opens `clients` connections, `parallel` handshakes at a time, and returns
  // when every one is open or has failed. The first `stall` clients never
  // read after the handshake (with a small receive buffer, so the server
  // feels them soon). No handshake starts after `limit_seconds`: the
  // clients left count as failed.
  void Open(const Target& target, int clients, int stall, int parallel, double limit_seconds);

  Totals Snapshot() const;
  // Latencies of measured frames, all threads merged, in microseconds.
  std::vector<std::uint64_t> MergedCounts() const;

  // How many stalled clients the server has cut: each drains what reached
  // it and sees the connection end within `wait` (else it counts as kept).
  int StalledCut(double wait_seconds);

  // Closes every connection and stops the threads.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The payload "id" of event `seq` published at steady-clock `ns`, and of warm-up round `round`.
std::string EventId(std::uint64_t seq, std::int64_t ns);
std::string WarmupId(int round);

// Steady clock now, in nanoseconds (the same clock in every process of the machine).
std::int64_t SteadyNs();

}  // namespace bench::push
