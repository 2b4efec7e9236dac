// Child processes for the test servers: spawned in their own process group,
// stopped with a signal, a bounded wait and then SIGKILL for the whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tests::support {

// The system account a server runs as when we are root.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks `name` up in the user database; std::nullopt when there is no such user.
std::optional<Account> FindAccount(const std::string& name);

// The whole of a file (a child's log, say); empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The resident memory of `pid` (VmRSS of /proc/<pid>/status) in KiB; -1
// when it cannot be read.
long ResidentKiB(pid_t pid);
// The same in MiB; -1 when it cannot be read.
double ResidentMiB(pid_t pid);

// Full path of `program` from one of `dirs`, else from PATH; empty when missing.
std::string FindProgram(const std::string& program,
                        const std::vector<std::filesystem::path>& dirs = {});

struct SpawnOptions {
  std::vector<std::string> argv;     // argv[0] is the full program path
  std::filesystem::path log;         // stdout and stderr, appended
  std::filesystem::path cwd;         // empty: keep ours
  std::optional<Account> account;    // run as this user (needs root)
  int death_signal = SIGTERM;        // sent to the child when its spawner dies
};

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();  // Stop(SIGTERM)

  // Forks and execs; the child gets its own process group, stdin from
  // /dev/null, no inherited descriptors beyond 0-2, default signal handling,
  // and `death_signal` when this process dies. Throws std::runtime_error.
  static Process Spawn(const SpawnOptions& options);

  pid_t Pid() const { return pid_; }
  bool Valid() const { return pid_ > 0; }

  // True once the child has exited (it is not reaped until Stop/Wait).
  bool Exited() const;

  // Waits until the child exits or `timeout` passes; true if it exited.
  bool WaitExit(std::chrono::milliseconds timeout) const;

  // Reaps an exited child, returns its wait status. Call after Exited().
  int Reap();

  // Sends `signal`, waits up to `grace`, then SIGKILLs the process group;
  // returns the wait status, or std::nullopt when nothing was running.
  std::optional<int> Stop(int signal, std::chrono::milliseconds grace =
                                          std::chrono::seconds(10)) noexcept;

 private:
  explicit Process(pid_t pid);
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Runs a command to completion (bounded by `timeout`, then killed). Returns
// the exit code; a child killed by a signal yields 128 + signal.
int RunCommand(const SpawnOptions& options, std::chrono::milliseconds timeout);

// Describes a wait status: "exit code 1", "signal 9".
std::string DescribeStatus(int status);

}  // namespace tests::support
