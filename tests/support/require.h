// Tests that need a server skip with the reason when it is missing, and fail
// when CI is set (CI runs on a machine that must have every server).
//
//   TEST(Cache, KeepsValue) {
//     VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
//     ... redis.host, redis.port ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/servers.h"

namespace tests::support {

// True when the CI variable is set to anything but "", "0" or "false".
bool InCi();

struct ServerLookup {
  const ServerInfo* info = nullptr;
  std::string reason;
};

// Calls `accessor` (e.g. Redis) and catches why it has no server.
ServerLookup Lookup(const ServerInfo& (*accessor)());

// Starts `server`: "" when it started, else why it did not.
std::string Started(Server& server);

}  // namespace tests::support

// Skips the test with `reason`, or fails it under CI. Returns from the
// current function, like GTEST_SKIP.
#define VESPRIN_SKIP_OR_FAIL(reason)                                               \
  do {                                                                             \
    if (::tests::support::InCi()) {                                                \
      GTEST_FAIL() << (reason) << " (CI is set: a missing server is a failure)";   \
    } else {                                                                       \
      GTEST_SKIP() << (reason);                                                    \
    }                                                                              \
  } while (false)

// Declares `std::unique_ptr<Server> var`, a started server of the test's own
// of the kind `name` (one of kServerNames), or skips/fails the test.
#define VESPRIN_OWN_SERVER(var, name)                                                                \
  const std::unique_ptr<::tests::support::Server> var = ::tests::support::MakeServer(name);         \
  if (const std::string var##_failure = ::tests::support::Started(*var); !var##_failure.empty()) \
  VESPRIN_SKIP_OR_FAIL(var##_failure)

// Declares `const ServerInfo& var` from `accessor`, or skips/fails the test.
#define VESPRIN_REQUIRE_SERVER(var, accessor)                                          \
  const ::tests::support::ServerLookup var##_lookup = ::tests::support::Lookup(accessor); \
  if (var##_lookup.info == nullptr) VESPRIN_SKIP_OR_FAIL(var##_lookup.reason);           \
  const ::tests::support::ServerInfo& var = *var##_lookup.info
