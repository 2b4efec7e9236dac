/*
 * Starts, watches and ends child processes, and finds the programs and accounts they need.
 * Process::Spawn prepares everything the child will use, has the Spawner thread fork, and the
 * child turns itself into the requested program in ExecChild. A Process then owns the pid and a
 * pidfd: Exited and WaitExit observe the child without reaping it, and Reap collects its status
 * and clears both fields. Stop combines these steps, and the destructor and move assignment rely
 * on it, so a running child does not outlive its Process object. RunCommand wraps the whole cycle
 * for short-lived tools.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tests::support {
namespace {

// A child's parent-death signal fires when the *thread* that forked it ends,
// so every fork happens on one thread that lives as long as the process.
// The object is never destroyed: static destructors may still stop servers.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  // Blocks until the spawner thread has run the task, so `fork_child` may capture the caller's
  // locals by reference.
  pid_t Run(std::function<pid_t()> fork_child) {
    std::packaged_task<pid_t()> task(std::move(fork_child));
    std::future<pid_t> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    // Process-directed signals belong to the threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    // A forked child inherits this full mask, which is why ExecChild empties it before the exec.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<pid_t()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run outside the lock, so other threads can queue their forks meanwhile.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> tasks_;
};

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ExecChild(char* const* argv, const char* log, const char* cwd,
                            const Account* account, int death_signal, pid_t parent) {
  // The child leads its own group, whose id equals its pid; Stop and Reap signal -pid_ to reach
  // its descendants too.
  setpgid(0, 0);
  // Opened before the user switch, so the log may lie where only our own user can write.
  int log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) _exit(126);
  // dup2 clears close-on-exec on the copies, so 0-2 survive the exec while the originals are
  // closed.
  dup2(null_fd, 0);
  dup2(log_fd, 1);
  dup2(log_fd, 2);
  if (account != nullptr) {
    gid_t gid = account->gid;
    // Groups first and user last: once setuid has given up root, the other two calls would be
    // refused.
    if (setgroups(1, &gid) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0) {
      WriteAll(2, "spawn: could not switch to the server's user\n");
      _exit(126);
    }
  }
  // Set after the user switch, which clears it.
  prctl(PR_SET_PDEATHSIG, death_signal);
  // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
  // reveals that case.
  if (getppid() != parent) _exit(125);
  if (cwd != nullptr && chdir(cwd) != 0) {
    WriteAll(2, "spawn: could not enter the working folder\n");
    _exit(126);
  }
  // Ignored signals stay ignored across an exec, so each is set back to its default. SIGKILL and
  // SIGSTOP cannot be changed.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Closes everything from 3 up in one call; where the kernel lacks it, the loop covers
  // descriptors up to 4095.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  // Returns only on failure, so the lines after it report the error in the log and exit with 127,
  // as shells do for a missing command.
  execve(argv[0], argv, environ);
  WriteAll(2, "spawn: could not execute ");
  WriteAll(2, argv[0]);
  WriteAll(2, "\n");
  _exit(127);
}

}  // namespace

std::optional<Account> FindAccount(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of `entry` point into `buffer`, so only the numeric ids are taken from it. A
  // failed lookup gives the same result as an unknown user.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return Account{name, found->pw_uid, found->pw_gid};
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB" the six characters of the label are cut off, and stol skips the
    // blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ResidentMiB(pid_t pid) {
  const long kib = ResidentKiB(pid);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

std::string FindProgram(const std::string& program,
                        const std::vector<std::filesystem::path>& first_dirs) {
  auto runnable = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path and never searched for. Otherwise `first_dirs` win over
  // PATH, and empty PATH entries are skipped.
  if (program.find('/') != std::string::npos) return runnable(program) ? program : "";
  std::vector<std::filesystem::path> dirs = first_dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    if (runnable(dir / program)) return (dir / program).string();
  }
  return "";
}

Process::Process(pid_t pid) : pid_(pid) {
  // Stays -1 when the kernel has no pidfd_open; WaitExit then falls back to short sleeps.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The source is left invalid, so its destructor's Stop does nothing to the child.
Process::Process(Process&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped first, which can block for the grace period.
    Stop(SIGTERM);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(SIGTERM); }

Process Process::Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: empty command");
  // Built before the fork, because the child must not allocate memory. The pointers refer to
  // strings in `options`, which outlive the blocking Run call.
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string log = options.log.string();
  std::string cwd = options.cwd.string();
  const Account* account = options.account ? &*options.account : nullptr;
  int death_signal = options.death_signal;
  int fork_errno = 0;
  pid_t pid = Spawner::Instance().Run([&]() -> pid_t {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
      ExecChild(argv.data(), log.c_str(), cwd.empty() ? nullptr : cwd.c_str(), account,
                death_signal, parent);
    }
    // errno belongs to the spawner thread here, so it is carried back in a variable.
    if (child < 0) fork_errno = errno;
    return child;
  });
  if (pid < 0) {
    throw std::runtime_error("spawn: fork failed: " + std::string(std::strerror(fork_errno)));
  }
  return Process(pid);
}

bool Process::Exited() const {
  if (!Valid()) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped later. With WNOHANG a running child leaves si_pid at the
  // zero set above, so the comparison below is false. ECHILD means there is no child left to wait
  // for and counts as exited.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

bool Process::WaitExit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Exited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd wait_for{pidfd_, POLLIN, 0};
      // The cast above rounds down, so 4.7 ms left becomes 4; the extra millisecond avoids waking
      // just before the deadline. A poll cut short by a signal merely goes round the loop again.
      poll(&wait_for, 1, static_cast<int>(left.count()) + 1);
    } else {
      // No pidfd on this kernel: poll the child's state.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  return true;
}

int Process::Reap() {
  int status = 0;
  if (!Valid()) return status;
  // The exited leader still holds its pid, so the group id cannot have been reused.
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  return status;
}

// `signal` goes to the leader alone, so it can shut its own children down in order; the whole
// group gets SIGKILL if the grace runs out. A child that had already exited still yields its
// status.
std::optional<int> Process::Stop(int signal, std::chrono::milliseconds grace) noexcept {
  if (!Valid()) return std::nullopt;
  if (!Exited()) {
    kill(pid_, signal);
    if (!WaitExit(grace)) {
      kill(-pid_, SIGKILL);
      WaitExit(std::chrono::seconds(10));
    }
  }
  return Reap();
}

int RunCommand(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Process process = Process::Spawn(options);
  if (!process.WaitExit(timeout)) {
    process.Stop(SIGKILL, std::chrono::milliseconds(0));
    throw std::runtime_error(options.argv[0] + " did not finish within " +
                             std::to_string(timeout.count() / 1000) + " s");
  }
  int status = process.Reap();
  // A child killed by signal 9 yields 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace tests::support
