// What /proc says about another process: CPU time, resident memory, open files.
#pragma once

#include <optional>
#include <sys/types.h>

namespace bench::push {

// User plus system CPU seconds of `pid`; none when it cannot be read.
std::optional<double> CpuSeconds(pid_t pid);

// VmRSS of `pid` in KiB; none when it cannot be read or no process is given.
std::optional<long> RssKiB(pid_t pid);

// The file descriptors `pid` has open (a connection's socket among them);
// none when they cannot be listed or no process is given.
std::optional<long> OpenFds(pid_t pid);

}  // namespace bench::push
