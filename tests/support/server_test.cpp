// The harness must leave nothing behind and must restart on kept data.
#include "tests/support/server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "tests/support/net.h"
#include "tests/support/redis_cluster_server.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;

// True while any process of the group `pgid` is alive.
bool GroupAlive(pid_t pgid) { return kill(-pgid, 0) == 0 || errno != ESRCH; }

class ServerLifecycleTest : public testing::TestWithParam<std::string_view> {};

TEST_P(ServerLifecycleTest, StopLeavesNoProcessAndNoFolder) {
  auto server = support::MakeServer(GetParam());
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  pid_t pid = server->Pid();
  std::filesystem::path dir = server->Dir();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(server->Running());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(server->Host(), "127.0.0.1");

  EXPECT_TRUE(server->Stop()) << "the server did not stop cleanly on its stop signal";
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(GroupAlive(pid)) << "processes of the server's group are still running";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_P(ServerLifecycleTest, RestartsOnKeptDataWithFixedPort) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-kept-" + std::string(GetParam()) + "-" +
                                std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  support::ServerOptions options;
  options.data_dir = base / "data";
  options.port = support::FreePort();
  options.password = "first";
  for (const char* password : {"first", "second"}) {
    // The second start finds the data of the first and takes the new password.
    options.password = password;
    auto server = support::MakeServer(GetParam(), options);
    try {
      server->Start();
    } catch (const support::ServerUnavailable& e) {
      std::filesystem::remove_all(base);
      VESPRIN_SKIP_OR_FAIL(e.what());
    }
    EXPECT_EQ(server->Port(), options.port);
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(std::filesystem::exists(options.data_dir)) << "kept data was removed";
  }
  std::filesystem::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLifecycleTest, testing::ValuesIn(support::kServerNames),
                         [](const auto& info) { return std::string(info.param); });

// What a test restarting its database relies on: the server comes back where
// its clients left it, with the same login.
class SqlRestartTest : public testing::TestWithParam<std::string_view> {};

TEST_P(SqlRestartTest, HaltAndRestartKeepFolderPortAndLogin) {
  auto server = support::MakeServer(GetParam());
  EXPECT_THROW(server->Restart(), support::ServerUnavailable) << "a server never started was restarted";
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const support::ServerInfo before = server->Info();
  const std::filesystem::path dir = server->Dir();
  const pid_t pid = server->Pid();
  EXPECT_TRUE(server->Halt()) << "the server did not stop cleanly on its stop signal";
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "a halt removed the folder";
  EXPECT_THROW(support::Exchange(before.host, before.port, "", [](std::string_view) { return true; },
                                 std::chrono::seconds(1)),
               std::runtime_error)
      << "the halted server still accepts connections";

  ASSERT_NO_THROW(server->Restart());
  EXPECT_TRUE(server->Running());
  EXPECT_NE(server->Pid(), pid);
  EXPECT_EQ(server->Dir(), dir);
  EXPECT_EQ(server->Port(), before.port);
  EXPECT_EQ(server->Password(), before.password);
  EXPECT_EQ(server->User(), before.user);
  EXPECT_EQ(server->Info().socket, before.socket);

  EXPECT_TRUE(server->Stop());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Servers, SqlRestartTest, testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

TEST(RedisServerTest, KeptDataSurvivesRestart) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-kept-redis-data-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  support::ServerOptions options;
  options.data_dir = base;
  auto until_line = [](std::string_view reply) {
    return reply.find("\r\n") != std::string_view::npos &&
           (reply[0] != '$' || reply.find("\r\n", reply.find("\r\n") + 2) != std::string_view::npos);
  };
  for (int run = 0; run < 2; ++run) {
    auto server = support::MakeServer("redis", options);
    try {
      server->Start();
    } catch (const support::ServerUnavailable& e) {
      std::filesystem::remove_all(base);
      VESPRIN_SKIP_OR_FAIL(e.what());
    }
    if (run == 0) {
      EXPECT_EQ(support::Exchange(server->Host(), server->Port(), "SET kept yes\r\n", until_line,
                                  std::chrono::seconds(5)),
                "+OK\r\n");
    } else {
      EXPECT_EQ(support::Exchange(server->Host(), server->Port(), "GET kept\r\n", until_line,
                                  std::chrono::seconds(5)),
                "$3\r\nyes\r\n");
    }
    EXPECT_TRUE(server->Stop());
  }
  std::filesystem::remove_all(base);
}

TEST(RedisClusterServerTest, EveryNodeIsInTheClusterAndStops) {
  support::RedisClusterServer cluster;
  try {
    cluster.Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  auto whole = [](std::string_view r) { return r.find("cluster_known_nodes") != std::string_view::npos; };
  std::vector<std::string> addresses = cluster.Addresses();
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], cluster.Info().Address());
  std::vector<int> ports;
  for (const auto& address : addresses) {
    int port = std::stoi(address.substr(address.rfind(':') + 1));
    ports.push_back(port);
    std::string info = support::Exchange("127.0.0.1", port, "CLUSTER INFO\r\n", whole, std::chrono::seconds(5));
    EXPECT_NE(info.find("cluster_state:ok"), std::string::npos) << address << ": " << info;
    EXPECT_NE(info.find("cluster_known_nodes:3"), std::string::npos) << address << ": " << info;
  }
  EXPECT_TRUE(cluster.Stop());
  for (int port : ports) {
    EXPECT_THROW(support::Exchange("127.0.0.1", port, "PING\r\n", whole, std::chrono::seconds(1)),
                 std::runtime_error)
        << "node on " << port << " still answers";
  }
}

}  // namespace
