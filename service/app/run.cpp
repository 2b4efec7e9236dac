#include "service/app/run.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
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
  const Stopper stopper = start();

  WaitForStop(ctx, set);
  const auto since = std::chrono::steady_clock::now();
  // The stop is given its time; a second signal, or its limit, ends it. The
  // thread never returns: it ends the process or waits for the exit below.
  std::atomic<int> status{-1};  // the exit status once the stop has ended
  std::thread([&ctx, &stopper, &status, set, since] {
    const auto limit = stopper.Limit.count() > 0 ? since + stopper.Limit : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int sig = 0;
      if (limit == std::chrono::steady_clock::time_point::max()) {
        if (sigwait(&set, &sig) != 0) continue;
      } else {
        const auto left = std::max(limit - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sig = sigtimedwait(&set, nullptr, &wait);
        if (sig < 0 && errno == EINTR) continue;
      }
      if (sig > 0) logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
      if (sig == SIGHUP) continue;
      if (const int ended = status.load(); ended >= 0) {
        std::fflush(nullptr);
        std::_Exit(ended);
      }
      if (sig > 0) {
        logger::WithContext(ctx).Errorf("服务停止未完成,立即退出");
      } else {
        logger::WithContext(ctx).Errorf("服务停止超时,立即退出");
      }
      if (stopper.Abandon) stopper.Abandon();
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }).detach();

  const bool written = !stopper.Stop || stopper.Stop(since);
  status = written ? 0 : 1;
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The clean-up has released everything; the threads that may still run
  // (I/O, workers) must not race static destructors, so no exit handlers run.
  std::fflush(nullptr);
  std::_Exit(written ? 0 : 1);
}

}  // namespace service::app
