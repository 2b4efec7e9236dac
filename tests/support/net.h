// Small loopback TCP helpers for readiness probes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tests::support {

// A loopback port that was free a moment ago (bound and released), below the
// kernel's range of source ports when it can be.
int FreePort();

// Whether a listener holds the loopback port: a bind with SO_REUSEADDR, as
// the servers bind, fails (connections left in TIME_WAIT do not count).
bool PortTaken(int port);

// What holds a listening TCP port, as far as /proc shows it: "redis-server
// (pid 4242)"; empty when no process of ours can be seen holding it.
std::string PortHolder(int port);

// Connects to host:port, sends `request`, and reads until `complete` says the
// reply is whole, the peer closes, or `timeout` passes. Returns what was read;
// throws std::runtime_error when the connection cannot be made.
std::string Exchange(const std::string& host, int port, std::string_view request,
                     const std::function<bool(std::string_view)>& complete,
                     std::chrono::milliseconds timeout);

}  // namespace tests::support
