// The thread pools and lanes of the process, and what may wait for them: the
// `Threads` key beside `App`. Each is sized here and nowhere else; who runs
// on which is in docs/threads.md. A value of 0 or less in the configuration
// keeps its default (Defaults, the table below).
//
// Threads: a plain value, read at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "service/json/record.h"

namespace app::config {

struct Threads {
  std::int64_t Workers = 0;            // the worker pool: the HTTP chains, the sessions' blocking calls
  std::int64_t IoThreads = 0;          // the HTTP server's I/O threads (0: half the cores, 2 to 8)
  std::int64_t QueueHandlers = 0;      // the queue adapter's handler tasks, a pool of their own
  std::int64_t RequestChecks = 0;      // a request's token check and rate-limit question, before its chain
  std::int64_t RequestCheckQueue = 0;  // the request checks that may wait
  std::int64_t ConnectionChecks = 0;   // a new websocket's token and permission checks (Redis)
  std::int64_t PlatformChecks = 0;     // a new websocket's administrator check (the platform)
  std::int64_t CheckQueue = 0;         // the checks that may wait on each of the two lanes above
  std::int64_t CheckShare = 0;         // one project holds 1/CheckShare of either lane's threads and places
  std::int64_t CallThreads = 0;        // each of the two sets of call lanes (the writes, the live lookups)
  std::int64_t CallsPerProject = 0;    // the call lanes' threads one project may hold
  std::int64_t CallBytes = 0;          // the bytes waiting for a set of call lanes, all projects together
  std::int64_t LockQueue = 0;          // the frames waiting for one "lock" connection

  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Threads, Workers, "Workers"), JSON_FIELD(Threads, IoThreads, "IoThreads"),
        JSON_FIELD(Threads, QueueHandlers, "QueueHandlers"), JSON_FIELD(Threads, RequestChecks, "RequestChecks"),
        JSON_FIELD(Threads, RequestCheckQueue, "RequestCheckQueue"),
        JSON_FIELD(Threads, ConnectionChecks, "ConnectionChecks"),
        JSON_FIELD(Threads, PlatformChecks, "PlatformChecks"), JSON_FIELD(Threads, CheckQueue, "CheckQueue"),
        JSON_FIELD(Threads, CheckShare, "CheckShare"), JSON_FIELD(Threads, CallThreads, "CallThreads"),
        JSON_FIELD(Threads, CallsPerProject, "CallsPerProject"), JSON_FIELD(Threads, CallBytes, "CallBytes"),
        JSON_FIELD(Threads, LockQueue, "LockQueue"));
  }

  static constexpr Threads Defaults() {
    Threads t;
    t.Workers = 32;
    t.QueueHandlers = 16;
    t.RequestChecks = 8;
    t.RequestCheckQueue = 4096;
    t.ConnectionChecks = 8;
    t.PlatformChecks = 64;
    t.CheckQueue = 4096;
    t.CheckShare = 4;
    t.CallThreads = 16;
    t.CallsPerProject = 4;
    t.CallBytes = 64 << 20;
    t.LockQueue = 256;
    return t;
  }

  // These values, each of 0 or less replaced by its default.
  constexpr Threads Sized() const {
    constexpr Threads d = Defaults();
    Threads t = *this;
    std::apply(
        [&](const auto&... field) {
          ((t.*field.member = t.*field.member > 0 ? t.*field.member : d.*field.member), ...);
        },
        JsonFields());
    return t;
  }
};

// A sized value as a count.
constexpr std::size_t Count(std::int64_t sized) { return sized > 0 ? static_cast<std::size_t>(sized) : 0; }

}  // namespace app::config
