// What /proc says about another process: CPU time and resident memory.
#pragma once

#include <optional>
#include <sys/types.h>

namespace bench::push {

// User plus system CPU seconds of `pid`; none when it cannot be read.
std::optional<double> CpuSeconds(pid_t pid);

// VmRSS of `pid` in KiB; none when it cannot be read or no process is given.
std::optional<long> RssKiB(pid_t pid);

}  // namespace bench::push
