// A server frozen as a hung host would leave it: the process and every
// process it started (PostgreSQL's backends among them) stopped with
// SIGSTOP, so open connections hang as well as new ones; continued when the
// value goes (also when the test fails half-way).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tests::support {

class Frozen {
 public:
  // Returns once every thread of them has stopped: a signal is delivered
  // after kill returns, and a server thread still on its CPU could answer
  // one more request.
  explicit Frozen(pid_t root) {
    pids_ = WithDescendants(root);
    for (pid_t pid : pids_) kill(pid, SIGSTOP);
    for (pid_t pid : pids_) AwaitStopped(pid);
  }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  void Thaw() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  // "pid (comm) state ppid ..." of /proc/<path>/stat: the name may hold
  // spaces and parentheses. False when it is gone.
  static bool Stat(const std::string& path, std::string& state, pid_t& ppid) {
    std::ifstream in("/proc/" + path + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    return true;
  }
  // Bounded: a thread that never shows stopped is left to the test.
  static void AwaitStopped(pid_t pid) {
    const std::string tasks = std::to_string(pid) + "/task";
    for (int tries = 0; tries < 5000; ++tries) {
      bool running = false;
      if (DIR* dir = opendir(("/proc/" + tasks).c_str())) {
        while (dirent* e = readdir(dir)) {
          std::string state;
          pid_t ppid = 0;
          if (e->d_name[0] != '.' && Stat(tasks + "/" + e->d_name, state, ppid) && state != "T" && state != "t" &&
              state != "Z" && state != "X") {
            running = true;
          }
        }
        closedir(dir);
      }
      if (!running) return;
      usleep(1000);
    }
  }
  // One pass over /proc: on a busy machine (thousands of processes, a
  // loaded CPU) a pass per process of the server took seconds.
  static std::vector<pid_t> WithDescendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;  // by parent
    if (DIR* dir = opendir("/proc")) {
      while (dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string state;
        pid_t ppid = 0;
        if (pid > 0 && Stat(e->d_name, state, ppid)) children.emplace(ppid, pid);
      }
      closedir(dir);
    }
    std::vector<pid_t> found = {root};
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto [first, last] = children.equal_range(found[i]);
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    }
    return found;
  }

  std::vector<pid_t> pids_;
};

}  // namespace tests::support
