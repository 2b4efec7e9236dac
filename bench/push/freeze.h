// A dependency that freezes: processes stopped with SIGSTOP and started
// again with SIGCONT, each root with the children it has when stopped (a
// database server and its backends). Whatever is stopped is started again
// when the Freezer goes, and when the process ends by SIGINT, SIGTERM or
// SIGHUP meanwhile.
//
// Threads: one thread uses a Freezer, and one Freezer is frozen at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace bench::push {

class Freezer {
 public:
  explicit Freezer(std::vector<pid_t> roots);
  ~Freezer();
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;

  // Stops the roots first (so they start no new child), then their
  // descendants; returns how many processes it stopped.
  std::size_t Stop();
  // Starts again whatever Stop stopped.
  void Cont();
  bool Frozen() const { return !stopped_.empty(); }

 private:
  std::vector<pid_t> roots_;
  std::vector<pid_t> stopped_;
};

// The descendants of `pid` as /proc lists them now (children, theirs, ...).
std::vector<pid_t> Descendants(pid_t pid);

}  // namespace bench::push
