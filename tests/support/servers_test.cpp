// Test binaries find the run's servers through the environment.
#include "tests/support/servers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace support = tests::support;

// Clears the probe variables after each test, since setenv changes the whole process and a
// leftover would reach the next test. The suffixes must cover whatever EnvOf writes, plus _ERROR.
class EnvTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const char* suffix : {"", "_USER", "_PASSWORD", "_DATABASE", "_SOCKET_DIR", "_SOCKET",
                               "_ERROR"}) {
      unsetenv(("VESPRIN_TEST_PROBE" + std::string(suffix)).c_str());
    }
  }
};

TEST_F(EnvTest, InfoSurvivesTheEnvironment) {
  support::ServerInfo info;
  info.name = "probe";
  info.port = 15432;
  info.user = "vesprin";
  info.password = "it's secret";
  info.database = "db";
  info.socket_dir = "/tmp/x/run";
  info.socket = "/tmp/x/run/.s.PGSQL.15432";
  // The host is not set above, so the address expected below also relies on ServerInfo's default
  // host.
  for (const auto& [key, value] : support::EnvOf(info)) setenv(key.c_str(), value.c_str(), 1);
  EXPECT_EQ(std::getenv("VESPRIN_TEST_PROBE"), std::string("127.0.0.1:15432"));

  auto back = support::InfoFromEnv("probe");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, info.name);
  EXPECT_EQ(back->host, info.host);
  EXPECT_EQ(back->port, info.port);
  EXPECT_EQ(back->user, info.user);
  EXPECT_EQ(back->password, info.password);
  EXPECT_EQ(back->database, info.database);
  EXPECT_EQ(back->socket_dir, info.socket_dir);
  EXPECT_EQ(back->socket, info.socket);
}

TEST_F(EnvTest, UnsetMeansStartYourOwn) { EXPECT_FALSE(support::InfoFromEnv("probe")); }

TEST_F(EnvTest, RunErrorAndBadAddressAreUnavailable) {
  setenv("VESPRIN_TEST_PROBE_ERROR", "probe: program probe-server not found", 1);
  EXPECT_THROW(support::InfoFromEnv("probe"), support::ServerUnavailable);
  // InfoFromEnv looks at _ERROR first; left set, it would make the address cases below pass
  // without parsing anything.
  unsetenv("VESPRIN_TEST_PROBE_ERROR");
  // In order: no colon, an empty port, no number, a number above 65535, and a number with text
  // after it.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000",
                          "127.0.0.1:80x"}) {
    setenv("VESPRIN_TEST_PROBE", bad, 1);
    EXPECT_THROW(support::InfoFromEnv("probe"), support::ServerUnavailable) << bad;
  }
}

}  // namespace
