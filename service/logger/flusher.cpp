#include "service/logger/flusher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service::logger {
namespace detail {

namespace {

// Never destroyed: a count may go after the thread has (a part released
// late in the process's end).
struct Registry {
  std::mutex mu;  // held for a whole round, so Unregister waits for it
  std::condition_variable cv;
  std::vector<Flushable*> items;
  bool stop = false;
};

Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

void FlushAll(Registry& r) {  // under r.mu
  for (Flushable* f : r.items) f->Flush();
}

// The thread, started by the first registration and so ended (at the
// process's end) after the static counts registered since.
struct Thread {
  std::thread thread{[] {
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mu);
    while (!r.cv.wait_for(lock, std::chrono::seconds(1), [&] { return r.stop; })) FlushAll(r);
  }};
  ~Thread() {
    Registry& r = TheRegistry();
    {
      std::lock_guard lock(r.mu);
      r.stop = true;
    }
    r.cv.notify_all();
    thread.join();
  }
};

}  // namespace

void Register(Flushable* f) {
  static Thread thread;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.items.push_back(f);
}

void Unregister(Flushable* f) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.items.erase(std::remove(r.items.begin(), r.items.end(), f), r.items.end());
}

}  // namespace detail

void FlushCounts() {
  detail::Registry& r = detail::TheRegistry();
  std::lock_guard lock(r.mu);
  detail::FlushAll(r);
}

}  // namespace service::logger
