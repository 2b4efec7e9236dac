// Runtime profiling routes: process status, threads, limits, memory maps and
// command line, read from /proc/self. Served only to loopback clients and to
// the address the configuration names; others get the no-route reply.
#pragma once

#include <string>

#include "service/app/router.h"

namespace service::app {

// Adds GET routes under group (the profiling prefix): "/" (an index), and
// "/status", "/threads", "/limits", "/maps", "/cmdline". allowed_host: a
// client address allowed besides loopback ("" for none).
void RegisterPprof(web::engine::RouterGroup group, std::string allowed_host);

}  // namespace service::app
