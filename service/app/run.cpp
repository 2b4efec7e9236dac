#include "service/app/run.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "service/logger/logger.h"

namespace service::app {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Waits for a signal of `set` (blocked in this thread); a hang-up only logs.
void WaitForStop(const context::Context& ctx, const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (int rc = sigwait(&set, &sig); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "sigwait");
    }
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) return;
  }
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signal);
  }
}

void Run(const context::Context& ctx, const std::function<InitFunc()>& init) {
  // Blocked before the start function creates any thread, so every thread
  // inherits the mask and the signals queue up for sigwait below (one pending
  // signal of each kind) instead of ending the process.
  const sigset_t set = StopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  }

  InitFunc start = init();
  CleanFunc clean = start();

  WaitForStop(ctx, set);
  if (clean) clean();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The clean-up has released everything; the threads that may still run
  // (I/O, workers) must not race static destructors, so no exit handlers run.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace service::app
