/*
 * Turns a server that cannot start into a reason string instead of an exception, and reads from
 * the environment whether a test should fail or skip over it.
 */
#include "tests/support/require.h"

#include <cstdlib>
#include <string_view>

namespace tests::support {

bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

ServerLookup Lookup(const ServerInfo& (*accessor)()) {
  try {
    return {&accessor(), ""};
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
}

std::string Started(Server& server) {
  try {
    server.Start();
    return {};
  } catch (const ServerUnavailable& e) {
    return e.what();
  }
}

}  // namespace tests::support
