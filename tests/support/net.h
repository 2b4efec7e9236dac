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

// Connects to host:port, sends `request`, and reads until `complete` says the
// reply is whole, the peer closes, or `timeout` passes. Returns what was read;
// throws std::runtime_error when the connection cannot be made.
std::string Exchange(const std::string& host, int port, std::string_view request,
                     const std::function<bool(std::string_view)>& complete,
                     std::chrono::milliseconds timeout);

}  // namespace tests::support
