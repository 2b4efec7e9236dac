// test-servers as scripts/run starts it: a second one on the same fixed ports
// and data folder must start nothing and leave the first's servers and data
// as they were.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;
namespace fs = std::filesystem;

// Sends one command and reads until the reply is whole. A "+OK" line ends at its first line break.
// A "$" reply has a length line and then the text, so "$5\r\nfirst\r\n" needs a second break,
// looked for from just past the first. Finding a break also proves that r[0] exists.
std::string RedisReply(int port, std::string_view command) {
  return support::Exchange("127.0.0.1", port, command,
                           [](std::string_view r) {
                             const size_t end = r.find("\r\n");
                             return end != std::string_view::npos &&
                                    (r[0] != '$' || r.find("\r\n", end + 2) != std::string_view::npos);
                           },
                           std::chrono::seconds(5));
}

TEST(TestServersTest, SecondRunOnTheSamePortsAndDataStartsNothing) {
  // The process id keeps test processes that run at the same time in separate folders.
  const fs::path base = fs::temp_directory_path() / ("vesprin-second-run-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  // Declared before the processes: removed after they are stopped, however the test ends.
  struct RemovedAtEnd {
    fs::path path;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    ~RemovedAtEnd() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{base};
  const int redis = support::FreePort();
  int etcd = support::FreePort();
  while (support::PortTaken(etcd + 1)) etcd = support::FreePort();  // its peer port
  const int postgres = support::FreePort();
  // Both runs get the same ports and data folder; only the env file differs, so its presence tells
  // which run got through its start.
  auto arguments = [&](const std::string& run) {
    return std::vector<std::string>{TEST_SERVERS_BINARY, "--env-file", (base / (run + ".env")).string(),
                                    "--data-dir", (base / "data").string(), "--strict",
                                    "--port", "redis=" + std::to_string(redis),
                                    "--port", "etcd=" + std::to_string(etcd),
                                    "--port", "postgres=" + std::to_string(postgres),
                                    "redis", "etcd", "postgres"};
  };

  support::Process first = support::Process::Spawn({arguments("first"), base / "first.log", base, std::nullopt, SIGTERM});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The env file is renamed into place after the servers have started, so its presence marks a
  // finished start. The loop also ends early if the process exits.
  while (!fs::exists(base / "first.env") && !first.Exited() && std::chrono::steady_clock::now() < deadline) {
    first.WaitExit(std::chrono::milliseconds(50));
  }
  if (!fs::exists(base / "first.env")) {
    const std::string log = support::ReadFile(base / "first.log");
    first.Stop(SIGTERM);
    VESPRIN_SKIP_OR_FAIL("the first test-servers did not start: " + log);
  }
  // Leaves a value in the first run's redis, read back at the end to show that the second run did
  // not disturb it.
  ASSERT_EQ(RedisReply(redis, "SET kept first\r\n"), "+OK\r\n");

  const int code = support::RunCommand({arguments("second"), base / "second.log", base, std::nullopt, SIGTERM},
                                       std::chrono::seconds(60));
  const std::string log = support::ReadFile(base / "second.log");
  EXPECT_NE(code, 0) << log;
  // All three ports must be named, which holds only if the port check goes on after the first one
  // taken.
  for (int port : {redis, etcd, postgres}) {
    EXPECT_NE(log.find("port " + std::to_string(port) + " in use"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("nothing started"), std::string::npos) << log;
  // "ready" and the env file come only after a start, so neither may show up for the second run.
  EXPECT_EQ(log.find("ready"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(base / "second.env"));

  EXPECT_FALSE(first.Exited()) << support::ReadFile(base / "first.log");
  EXPECT_EQ(RedisReply(redis, "GET kept\r\n"), "$5\r\nfirst\r\n");
  // The raw wait status tells a normal exit from death by a signal. Exit code 0 also means that
  // test-servers saw its three servers stop cleanly.
  const std::optional<int> status = first.Stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << support::ReadFile(base / "first.log");
}

}  // namespace
