// Runs the etcd command-line client against a test server, the way an
// operator reads what the service wrote.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tests::etcd {

// Etcdctl runs one command to its end, lets the child write into a temporary log file, and returns
// that text with the exit code as a CommandResult. HaveEtcdctl lets a test find out beforehand
// whether the program is installed.
struct CommandResult {
  int code = -1;
  std::string output;  // stdout and stderr
};

inline CommandResult Etcdctl(const std::string& endpoint, const std::vector<std::string>& args) {
  static int serial = 0;
  const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                    ("vesprin-etcdctl-" + std::to_string(getpid()) + "-" +
                                     std::to_string(++serial) + ".log");
  // Removes what an earlier process with the same id may have left.
  std::filesystem::remove(log);
  support::SpawnOptions options;
  const std::string program = support::FindProgram("etcdctl");
  // Going through env sets the variable for the child only, leaving the test's own environment
  // alone.
  options.argv = {support::FindProgram("env"), "ETCDCTL_API=3", program.empty() ? "etcdctl" : program,
                  "--endpoints=" + endpoint, "--dial-timeout=5s", "--command-timeout=10s"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.log = log;
  CommandResult result;
  // The 30 seconds lie above etcdctl's own 10 second command limit, so its error text normally
  // arrives first.
  result.code = support::RunCommand(options, std::chrono::seconds(30));
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  result.output = text.str();
  std::filesystem::remove(log);
  return result;
}

inline bool HaveEtcdctl() { return !support::FindProgram("etcdctl").empty(); }

}  // namespace tests::etcd
