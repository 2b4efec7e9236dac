// A server frozen as a hung host would leave it: the process and every
// process it started (PostgreSQL's backends among them) stopped with
// SIGSTOP, so open connections hang as well as new ones; continued when the
// value goes (also when the test fails half-way).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tests::support {

class Frozen {
 public:
  explicit Frozen(pid_t root) {
    pids_ = WithDescendants(root);
    for (pid_t pid : pids_) kill(pid, SIGSTOP);
  }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  void Thaw() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  static pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
  static std::vector<pid_t> WithDescendants(pid_t root) {
    std::vector<pid_t> all;
    if (DIR* dir = opendir("/proc")) {
      while (dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid > 0) all.push_back(pid);
      }
      closedir(dir);
    }
    std::vector<pid_t> found = {root};
    for (std::size_t i = 0; i < found.size(); ++i) {
      for (pid_t pid : all) {
        if (ParentOf(pid) == found[i]) found.push_back(pid);
      }
    }
    return found;
  }

  std::vector<pid_t> pids_;
};

}  // namespace tests::support
