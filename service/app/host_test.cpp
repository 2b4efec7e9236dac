/*
 * Checks the host choice, the IPv6 brackets and the form and uniqueness of the ids.
 */
#include "service/app/host.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace service::app {
namespace {

TEST(Host, ConfiguredHostIsKeptAndUnspecifiedOnesAreReplaced) {
  EXPECT_EQ(RegisteredHost("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(RegisteredHost("svc.example"), "svc.example");
  // The replacement depends on the machine's interfaces, so only what it must not be is checked.
  for (const char* unspecified : {"", "0.0.0.0", "::"}) {
    const std::string host = RegisteredHost(unspecified);
    EXPECT_FALSE(host.empty());
    EXPECT_NE(host, "0.0.0.0");
    EXPECT_NE(host, "::");
  }
}

TEST(Host, EndpointBracketsIPv6) {
  EXPECT_EQ(HttpEndpoint("10.0.0.1", 8080), "http://10.0.0.1:8080");
  EXPECT_EQ(HttpEndpoint("fe80::1", 80), "http://[fe80::1]:80");
}

TEST(Host, TimeUUIDsAreVersionOneAndUnique) {
  // The fixed 1 is the version digit and [89ab] the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // Calls this close together can read the same clock value, which the generator must step past.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewTimeUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace service::app
