// The harness must leave nothing behind and must restart on kept data.
#include "tests/support/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/redis_cluster_server.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;

// True while any process of the group `pgid` is alive.
bool GroupAlive(pid_t pgid) { return kill(-pgid, 0) == 0 || errno != ESRCH; }

// Runs its cases once for each name in kServerNames, so a new kind of server is covered as soon as
// it is listed there.
class ServerLifecycleTest : public testing::TestWithParam<std::string_view> {};

TEST_P(ServerLifecycleTest, StopLeavesNoProcessAndNoFolder) {
  auto server = support::MakeServer(GetParam());
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  // Pid and folder are copied now because Stop() ends the process and clears the path that Dir()
  // refers to.
  pid_t pid = server->Pid();
  std::filesystem::path dir = server->Dir();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(server->Running());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(server->Host(), "127.0.0.1");

  EXPECT_TRUE(server->Stop()) << "the server did not stop cleanly on its stop signal";
  EXPECT_FALSE(server->Running());
  // The pid doubles as the process group id, so worker processes the server forked are counted
  // too.
  EXPECT_FALSE(GroupAlive(pid)) << "processes of the server's group are still running";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Starts two server objects in turn on one folder and one port. The process id in the folder name
// keeps parallel test runs apart.
TEST_P(ServerLifecycleTest, RestartsOnKeptDataWithFixedPort) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-kept-" + std::string(GetParam()) + "-" +
                                std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  support::ServerOptions options;
  options.data_dir = base / "data";
  // Picked once and then passed as a fixed port, so the second server must be able to bind what
  // the first has just released.
  options.port = support::FreePort();
  options.password = "first";
  for (const char* password : {"first", "second"}) {
    // The second start finds the data of the first and takes the new password.
    options.password = password;
    auto server = support::MakeServer(GetParam(), options);
    try {
      server->Start();
    } catch (const support::ServerUnavailable& e) {
      // The macro below returns from the test, so the folder has to be removed before it.
      std::filesystem::remove_all(base);
      VESPRIN_SKIP_OR_FAIL(e.what());
    }
    EXPECT_EQ(server->Port(), options.port);
    // With a data folder set the server is not ephemeral, so Stop() ends the process and leaves
    // the files.
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(std::filesystem::exists(options.data_dir)) << "kept data was removed";
  }
  std::filesystem::remove_all(base);
}

// The last argument turns each parameter into the readable end of the test's name; GoogleTest
// accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Servers, ServerLifecycleTest, testing::ValuesIn(support::kServerNames),
                         [](const auto& info) { return std::string(info.param); });

// What a test restarting its database relies on: the server comes back where
// its clients left it, with the same login.
class SqlRestartTest : public testing::TestWithParam<std::string_view> {};

TEST_P(SqlRestartTest, HaltAndRestartKeepFolderPortAndLogin) {
  auto server = support::MakeServer(GetParam());
  // Before the first Start() there is no folder, and Restart() refuses before it touches anything.
  EXPECT_THROW(server->Restart(), support::ServerUnavailable) << "a server never started was restarted";
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  // A copy and not a reference: Info() refers to the live object, and comparing that with itself
  // after the restart would prove nothing.
  const support::ServerInfo before = server->Info();
  const std::filesystem::path dir = server->Dir();
  const pid_t pid = server->Pid();
  EXPECT_TRUE(server->Halt()) << "the server did not stop cleanly on its stop signal";
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "a halt removed the folder";
  // The completion check is true from the start and nothing is sent, so the point of the call is
  // whether a connection can be made at all.
  EXPECT_THROW(support::Exchange(before.host, before.port, "", [](std::string_view) { return true; },
                                 std::chrono::seconds(1)),
               std::runtime_error)
      << "the halted server still accepts connections";

  // Fatal on failure, since the checks that follow need a running server.
  ASSERT_NO_THROW(server->Restart());
  EXPECT_TRUE(server->Running());
  // A new pid shows that a new process was spawned; the folder, port and login must be those from
  // before.
  EXPECT_NE(server->Pid(), pid);
  EXPECT_EQ(server->Dir(), dir);
  EXPECT_EQ(server->Port(), before.port);
  EXPECT_EQ(server->Password(), before.password);
  EXPECT_EQ(server->User(), before.user);
  EXPECT_EQ(server->Info().socket, before.socket);

  EXPECT_TRUE(server->Stop());
  // Only Stop() removes the temporary folder; it had to outlive both Halt() and Restart().
  EXPECT_FALSE(std::filesystem::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Servers, SqlRestartTest, testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// Writes a key in the first run and reads it in the second through a new server object on the same
// folder. The port is not fixed, so it may differ between the runs.
TEST(RedisServerTest, KeptDataSurvivesRestart) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-kept-redis-data-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  support::ServerOptions options;
  options.data_dir = base;
  // A bulk reply needs a second CRLF: in "$3\r\nyes\r\n" the first is at 2, the search goes on
  // from 4 and finds the next at 7. "+OK\r\n" is complete at its first.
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
    // More than clean-up: a single SET does not trigger a snapshot right away, so the key reaches
    // the disk when redis-server saves during this shutdown.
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
  // cluster_known_nodes comes after cluster_state in the reply, so waiting for it brings in both
  // fields checked below.
  auto whole = [](std::string_view r) { return r.find("cluster_known_nodes") != std::string_view::npos; };
  std::vector<std::string> addresses = cluster.Addresses();
  ASSERT_EQ(addresses.size(), 3u);
  // The seed in Info() must be the first address, as clients are given only that one.
  EXPECT_EQ(addresses[0], cluster.Info().Address());
  std::vector<int> ports;
  for (const auto& address : addresses) {
    int port = std::stoi(address.substr(address.rfind(':') + 1));
    ports.push_back(port);
    std::string info = support::Exchange("127.0.0.1", port, "CLUSTER INFO\r\n", whole, std::chrono::seconds(5));
    EXPECT_NE(info.find("cluster_state:ok"), std::string::npos) << address << ": " << info;
    EXPECT_NE(info.find("cluster_known_nodes:3"), std::string::npos) << address << ": " << info;
  }
  // True only when nodes 1 and 2 ended cleanly too, because Halt() adds the result of StopOthers()
  // to that of node 0.
  EXPECT_TRUE(cluster.Stop());
  for (int port : ports) {
    EXPECT_THROW(support::Exchange("127.0.0.1", port, "PING\r\n", whole, std::chrono::seconds(1)),
                 std::runtime_error)
        << "node on " << port << " still answers";
  }
}

// A plain listener on a loopback port, held by the test process.
class HeldPort {
 public:
  // Listens but never accepts. The kernel still completes connections up to the backlog, so to
  // others the port looks served.
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(support::FreePort()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot hold port " + std::to_string(port_));
    }
  }
  // A copy would close the same descriptor twice.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Sends one command and returns the raw reply. In "$5\r\nfirst\r\n" the first CRLF is at 2 and the
// one that ends the body at 9; "$-1\r\n", a missing key, has no body and is accepted as it is.
std::string RedisCommand(const support::Server& server, std::string_view command) {
  return support::Exchange(server.Host(), server.Port(), command,
                           [](std::string_view r) {
                             const size_t end = r.find("\r\n");
                             return end != std::string_view::npos &&
                                    (r[0] != '$' || r == "$-1\r\n" || r.find("\r\n", end + 2) != std::string_view::npos);
                           },
                           std::chrono::seconds(5));
}

TEST(ServerPortTest, FixedPortHeldByAnotherListenerFailsBeforeTheFolderIsMade) {
  HeldPort held;
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-held-port-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  support::ServerOptions options;
  // A subfolder that does not exist yet, so its absence at the end shows that Start() gave up
  // before creating it.
  options.data_dir = base / "redis";
  options.port = held.Port();
  auto server = support::MakeServer("redis", options);
  try {
    server->Start();
    ADD_FAILURE() << "started on a port another listener holds";
  } catch (const support::ServerUnavailable& e) {
    const std::string what = e.what();
    // The program is looked up before the port is checked, so a machine without redis-server
    // reports that first; any other message has to be about the port.
    if (what.find("not found") != std::string::npos) VESPRIN_SKIP_OR_FAIL(what);
    EXPECT_NE(what.find("port " + std::to_string(held.Port()) + " in use by "), std::string::npos) << what;
    // The listener belongs to this very process, so the reported pid can be compared with
    // getpid().
    EXPECT_NE(what.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos)
        << "the holder is this test process: " << what;
  }
  EXPECT_FALSE(std::filesystem::exists(options.data_dir)) << "the data folder was touched";
  std::filesystem::remove_all(base);
}

// What a second scripts/run met: its probe reached the first run's server on
// the fixed port while its own had died on bind.
TEST(ServerPortTest, SecondServerOnTheSamePortAndDataLeavesTheFirstAlone) {
  std::filesystem::path base = std::filesystem::temp_directory_path() /
                               ("vesprin-second-redis-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  support::ServerOptions options;
  options.data_dir = base;
  options.port = support::FreePort();
  auto first = support::MakeServer("redis", options);
  try {
    first->Start();
  } catch (const support::ServerUnavailable& e) {
    std::filesystem::remove_all(base);
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  // Stored before the second start, so the later GET can show that the first server kept its data.
  ASSERT_EQ(RedisCommand(*first, "SET kept first\r\n"), "+OK\r\n");

  auto second = support::MakeServer("redis", options);
  try {
    // Expected to fail in FixedPortTaken(), before the shared folder is touched and before a
    // process is spawned.
    second->Start();
    ADD_FAILURE() << "a second server on port " << options.port << " counted as up";
  } catch (const support::ServerUnavailable& e) {
    // The pid has to be the first server's, which shows that the message names the real holder.
    EXPECT_NE(std::string(e.what()).find("port " + std::to_string(options.port) + " in use by redis-server (pid " +
                                         std::to_string(first->Pid()) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(second->Running());
  EXPECT_TRUE(first->Running());
  // Start() calls Stop() on the failed second server; as its folder is a given one, the first
  // server's files must still be there.
  EXPECT_EQ(RedisCommand(*first, "GET kept\r\n"), "$5\r\nfirst\r\n");
  EXPECT_TRUE(first->Stop());
  std::filesystem::remove_all(base);
}

// A server whose probe is answered only once its own process has died, as
// when another server on its port answers for it.
class AnsweredForServer : public support::Server {
 public:
  // sleep stands in for a server: it opens no port and would outlast the test, so it dies only by
  // the kill in Probe().
  AnsweredForServer() : Server("answered", Traits{"sleep", {}, "", SIGTERM, false}, {}) {}

 private:
  std::vector<std::string> Arguments() override { return {"60"}; }
  bool Probe(std::string&) override {
    kill(Pid(), SIGKILL);
    siginfo_t info{};
    // Waits until the process is really dead, so that the next Exited() is sure to see it. WNOWAIT
    // leaves the status for WaitReady() to reap and describe.
    waitid(P_PID, static_cast<id_t>(Pid()), &info, WEXITED | WNOWAIT);  // leaves it to be reaped
    return true;
  }
};

TEST(ServerPortTest, AnAnswerCountsOnlyWhileTheServersOwnProcessLives) {
  AnsweredForServer server;
  try {
    server.Start();
    ADD_FAILURE() << "a server whose process had exited counted as up";
  } catch (const support::ServerUnavailable& e) {
    // Signal 9 is the SIGKILL from Probe(). The port is free-chosen and the process dies each
    // time, so Launch() goes through its three attempts before this error is thrown.
    EXPECT_NE(std::string(e.what()).find("sleep exited during start-up (signal 9)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.Running());
}

}  // namespace
