/*
 * Stops process trees with SIGSTOP and resumes them with SIGCONT. Stop signals the roots, finds
 * their descendants through a snapshot of /proc, and records each pid it stopped both in the
 * object and in a global array. Cont and the destructor resume from the object's list, while the
 * signal handler, which cannot reach the object, resumes from the array.
 */
#include "bench/push/freeze.h"

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench::push {

namespace {

// What a signal handler starts again: plain storage, read with kill() only.
constexpr std::size_t kMaxStopped = 4096;
pid_t g_stopped[kMaxStopped];
std::atomic<std::size_t> g_count{0};

extern "C" void ThawAndDie(int sig) {
  const std::size_t n = g_count.load();
  for (std::size_t i = 0; i < n; ++i) ::kill(g_stopped[i], SIGCONT);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The handler stays installed after a thaw; with a count of zero it resumes nothing and just ends
// the process by the same signal.
void InstallThawOnSignal() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, ThawAndDie);
}

// The parent of every process: pid -> ppid.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may exit between the directory read and this one, so an unreadable entry is
    // skipped.
    if (!std::getline(in, line)) continue;
    // The command name may hold blanks and parentheses: fields after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the rest is " S 7 ...", giving state S and parent 7.
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid) children.emplace(ppid, static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(proc);
  return children;
}

}  // namespace

std::vector<pid_t> Descendants(pid_t pid) {
  const std::multimap<pid_t, pid_t> children = ChildrenByParent();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  // With 10 the parent of 11 and 12, and 12 of 13, the result is 11, 12, 13, without 10 itself.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

Freezer::Freezer(std::vector<pid_t> roots) : roots_(std::move(roots)) {}

Freezer::~Freezer() { Cont(); }

std::size_t Freezer::Stop() {
  if (Frozen()) return stopped_.size();
  InstallThawOnSignal();
  const auto stop = [&](pid_t pid) {
    if (stopped_.size() >= kMaxStopped || ::kill(pid, SIGSTOP) != 0) return;
    stopped_.push_back(pid);
    // The slot is filled before the count grows, so the handler never reads an unset pid.
    g_stopped[stopped_.size() - 1] = pid;
    g_count.store(stopped_.size());
  };
  for (const pid_t root : roots_) stop(root);
  for (const pid_t root : roots_) {
    for (const pid_t child : Descendants(root)) stop(child);
  }
  return stopped_.size();
}

void Freezer::Cont() {
  for (const pid_t pid : stopped_) ::kill(pid, SIGCONT);
  stopped_.clear();
  g_count.store(0);
}

}  // namespace bench::push
