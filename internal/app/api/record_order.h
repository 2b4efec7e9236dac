// Work of one key run in the order it was handed in, one piece at a time;
// different keys run side by side. The live values of one record go through
// it, so the later value of a record is the one that wins.
//
// Threads: Run from any thread. The caller that finds its key idle runs its
// work and then whatever was handed in for that key meanwhile, on its own
// thread; the other callers return at once.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace app::api {

class RecordOrder {
 public:
  // A throw from f ends that piece only (the caller of Run that drains sees
  // nothing of it: f must catch what it wants reported).
  void Run(const std::string& key, std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      auto [it, idle] = waiting_.try_emplace(key);
      if (!idle) {
        it->second.push_back(std::move(f));
        return;
      }
    }
    for (;;) {
      try {
        f();
      } catch (...) {
      }
      std::lock_guard lock(mu_);
      auto it = waiting_.find(key);
      if (it->second.empty()) {
        waiting_.erase(it);
        return;
      }
      f = std::move(it->second.front());
      it->second.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting_;  // present: the key is running
};

}  // namespace app::api
