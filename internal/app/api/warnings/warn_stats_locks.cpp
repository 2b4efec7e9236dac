#include "internal/app/api/warnings/warn_stats_locks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/project_lock.h"
#include "internal/app/api/websocket_service.h"
#include "service/logger/drop_count.h"

namespace app::api {

namespace logger = service::logger;

// Per project: the mutex that makes its statistics change one message at a
// time in the process, and the changes that Redis kept from being made
// whole (its lock could not be taken, Redis not answering or another
// instance holding it past the wait; or a step after it that Redis did not
// answer, or the lock lost), held in arrival order with where each stands
// and made once the lock can be taken again, each from the step it stopped
// at: a later change of the project waits behind them. Apart from them, the
// confirmations that found nothing of their warning to lower wait for it
// (a new warning of the project made, or the next retry) until
// `WarnConfirmWait` has passed, and then lower the variable alone. A thread of its own
// hands a retry of each project with held or waiting changes to the
// project's lane once a second. What is held and waits is bounded by count
// and bytes; a change beyond is dropped, counted and logged.
class WarnStatsLocks {
 public:
  static constexpr std::size_t kHeldCount = 10000;
  static constexpr std::size_t kHeldBytes = 16u << 20;

  ~WarnStatsLocks() { Stop(); }

  // The project's lock in the process, kept while someone holds or waits
  // for it: every copy is made under m_, so one that finds itself the last
  // besides the map's may erase it.
  std::shared_ptr<std::mutex> Of(const std::string& project) {
    std::lock_guard<std::mutex> lock(m_);
    auto& slot = locks_[project];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }
  void Let(const std::string& project, std::shared_ptr<std::mutex> mu) {
    std::lock_guard<std::mutex> lock(m_);
    mu.reset();
    auto it = locks_.find(project);
    if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
  }
  std::size_t Kept() {
    std::lock_guard<std::mutex> lock(m_);
    return locks_.size() + unsettled_.size();
  }

  // Makes the change now unless changes of the project are held: then, or
  // when Redis keeps it from being made whole, it is held behind them.
  void Submit(WebsocketService& ws, const std::string& project, StatsChange change) {
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = held_.find(project);
      if (it != held_.end() && !it->second.changes.empty()) {
        HoldLocked(project, std::move(change));
        return;
      }
    }
    const bool raises = change.raises;
    // Counted while it is made: a stop cut short may end the process under
    // it. It leaves that count under the lock that holds it, if it is held.
    {
      std::lock_guard<std::mutex> lock(m_);
      ++applying_;
    }
    Applied applied = Applied::kDone;
    try {
      applied = Apply(ws, project, change);
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_);
      --applying_;
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      --applying_;
      switch (applied) {
        case Applied::kHeld:
          HoldLocked(project, std::move(change));
          return;
        case Applied::kWaiting:
          WaitLocked(ws, project, std::move(change));
          return;
        case Applied::kDone:
          break;
      }
    }
    if (raises) RetryWaiting(ws, project);
  }

  // The project's held changes, in order, while Redis lets them be made;
  // then its waiting confirmations.
  void Retry(WebsocketService& ws, const std::string& project) {
    for (;;) {
      StatsChange change;
      {
        std::lock_guard<std::mutex> lock(m_);
        auto it = held_.find(project);
        if (it == held_.end()) return;
        it->second.retry_asked = false;
        if (it->second.changes.empty()) break;
        change = it->second.changes.front();
      }
      const Applied applied = Apply(ws, project, change);
      std::lock_guard<std::mutex> lock(m_);
      auto it = held_.find(project);
      if (it == held_.end() || it->second.changes.empty()) return;
      if (applied == Applied::kHeld) {
        it->second.changes.front().progress = std::move(change.progress);  // the next retry goes on from there
        return;
      }
      Forget(it->second.changes.front());
      it->second.changes.pop_front();
      if (applied == Applied::kWaiting) WaitLocked(ws, project, std::move(change));
    }
    RetryWaiting(ws, project);
  }

  // Hands a retry of each project with held or waiting changes to ws's
  // lanes (one at a time per project).
  void AskRetries(WebsocketService& ws) {
    std::vector<std::string> projects;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& [project, held] : held_) {
        if ((held.changes.empty() && held.waiting.empty()) || held.retry_asked) continue;
        held.retry_asked = true;
        projects.push_back(project);
      }
    }
    for (const std::string& project : projects) {
      if (!ws.Calls().Run(project, "warnstats", 0, [&ws, this, project] { Retry(ws, project); })) {
        std::lock_guard<std::mutex> lock(m_);
        if (auto it = held_.find(project); it != held_.end()) it->second.retry_asked = false;
      }
    }
  }

  void Start(WebsocketService& ws) {
    std::lock_guard<std::mutex> lock(m_);
    if (ticker_.joinable() || stopped_) return;
    ticker_ = std::thread([this, &ws] {
      std::unique_lock<std::mutex> lock(m_);
      while (!stopped_) {
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; });
        ForgetUnsettledLocked();
        if (stopped_ || count_ == 0) continue;
        lock.unlock();
        AskRetries(ws);
        lock.lock();
      }
    });
  }

  // Ends the retries; how many changes were not made: held or waiting,
  // dropped past the bound or by the lane, or in the making.
  std::size_t Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    return Unmade();
  }
  std::size_t Unmade() {
    std::lock_guard<std::mutex> lock(m_);
    return count_ + applying_ + refused_ + dropped_.Total();
  }
  // A change the project's lane refused (full), never made.
  void Refused() {
    std::lock_guard<std::mutex> lock(m_);
    ++refused_;
  }

 private:
  enum class Applied {
    kDone,     // made, or given up for good: trying again would change nothing
    kHeld,     // to be made again from where its progress stands
    kWaiting,  // a confirmation waiting for its warning
  };

  // Under both locks, in the project's order.
  Applied Apply(WebsocketService& ws, const std::string& project, StatsChange& change) {
    std::shared_ptr<std::mutex> mu = Of(project);
    Applied applied = Applied::kHeld;
    {
      std::lock_guard<std::mutex> in_process(*mu);
      applied = ApplyLocked(ws, project, change);
    }
    Let(project, std::move(mu));
    return applied;
  }
  Applied ApplyLocked(WebsocketService& ws, const std::string& project, StatsChange& change) {
    std::string unsettled;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (auto it = unsettled_.find(project); it != unsettled_.end()) unsettled = it->second.token;
    }
    Applied applied = Applied::kHeld;
    {
      ProjectLock across(ws.RedisDB, project, ws.Options().WarnLockTTL, unsettled);
      if (across.Taken()) {
        Stats stats{*ws.Options().WarnStats, ws.RedisDB, ws.Mq, project, across, change.progress};
        switch (change.apply(stats)) {
          case Step::kHold:
            break;
          case Step::kWait:
            applied = Applied::kWaiting;
            break;
          case Step::kNext:
          case Step::kEnd:
            applied = Applied::kDone;
            break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    if (unsettled.empty()) {
      unsettled_.erase(project);
    } else {
      unsettled_[project] = Unsettled{unsettled, std::chrono::steady_clock::now() + ws.Options().WarnLockTTL};
    }
    return applied;
  }

  // A lock an unanswered SET or release may have left has expired in Redis
  // a lock's life after: its token is of no more use.
  void ForgetUnsettledLocked() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(unsettled_, [now](const auto& entry) { return entry.second.until <= now; });
  }

  // The waiting confirmations of the project, in order: made, still
  // waiting, or past their wait (the variable alone lowered). Stops at one Redis kept
  // from being made.
  void RetryWaiting(WebsocketService& ws, const std::string& project) {
    std::deque<StatsChange> waiting;
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = held_.find(project);
      if (it == held_.end()) return;
      waiting.swap(it->second.waiting);
    }
    std::deque<StatsChange> still;
    std::vector<StatsChange> gone;
    while (!waiting.empty()) {
      StatsChange change = std::move(waiting.front());
      waiting.pop_front();
      const Applied applied = Apply(ws, project, change);
      if (applied == Applied::kHeld) {
        still.push_back(std::move(change));
        break;
      }
      if (applied == Applied::kWaiting && std::chrono::steady_clock::now() >= change.waits_until &&
          change.settle) {
        change.apply = std::move(change.settle);
        change.settle = nullptr;
        if (Apply(ws, project, change) == Applied::kHeld) {
          still.push_back(std::move(change));
          break;
        }
        gone.push_back(std::move(change));
      } else if (applied == Applied::kWaiting) {
        still.push_back(std::move(change));
      } else {
        gone.push_back(std::move(change));
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    for (const StatsChange& change : gone) Forget(change);
    auto& held = held_[project];
    // Those left untried, then those that came in meanwhile, keep their order.
    for (auto& change : waiting) still.push_back(std::move(change));
    for (auto& change : held.waiting) still.push_back(std::move(change));
    held.waiting = std::move(still);
    if (held.changes.empty() && held.waiting.empty() && !held.retry_asked) held_.erase(project);
  }

  bool RoomLocked(const StatsChange& change) {
    if (count_ + 1 > kHeldCount || bytes_ + change.bytes > kHeldBytes) {
      dropped_.Add();
      return false;
    }
    count_ += 1;
    bytes_ += change.bytes;
    return true;
  }
  void Forget(const StatsChange& change) {
    count_ -= 1;
    bytes_ -= change.bytes;
  }

  void HoldLocked(const std::string& project, StatsChange change) {
    if (RoomLocked(change)) held_[project].changes.push_back(std::move(change));
  }

  void WaitLocked(WebsocketService& ws, const std::string& project, StatsChange change) {
    if (!RoomLocked(change)) return;
    if (change.waits_until == std::chrono::steady_clock::time_point{}) {
      change.waits_until = std::chrono::steady_clock::now() + ws.Options().WarnConfirmWait;
    }
    held_[project].waiting.push_back(std::move(change));
  }

  struct Held {
    std::deque<StatsChange> changes;
    std::deque<StatsChange> waiting;  // confirmations waiting for their warning
    bool retry_asked = false;         // a retry waits in the project's lane
  };

  std::mutex m_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::map<std::string, Held> held_;
  struct Unsettled {
    std::string token;
    std::chrono::steady_clock::time_point until;  // the lock it may have left has expired by then
  };
  std::map<std::string, Unsettled> unsettled_;  // ProjectLock's, by project
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t applying_ = 0;  // new changes being made, in no other count
  std::size_t refused_ = 0;
  bool stopped_ = false;
  std::thread ticker_;
  logger::DropCount dropped_{"报警统计等待重试已满,已丢弃 %d 条(共 %d 条)"};
};

std::shared_ptr<WarnStatsLocks> MakeWarnStatsLocks() { return std::make_shared<WarnStatsLocks>(); }

void StartWarnRetries(WarnStatsLocks& locks, WebsocketService& ws) { locks.Start(ws); }

void RetryWarnStatsNow(WarnStatsLocks& locks, WebsocketService& ws) { locks.AskRetries(ws); }

std::size_t StopWarnRetries(WarnStatsLocks& locks) { return locks.Stop(); }

std::size_t WarnStatsProjects(WarnStatsLocks& locks) { return locks.Kept(); }

std::size_t UnmadeWarnStats(WarnStatsLocks& locks) { return locks.Unmade(); }

void RefusedWarnStats(WarnStatsLocks& locks) { locks.Refused(); }

void SubmitWarnStats(WarnStatsLocks& locks, WebsocketService& ws, const std::string& project, StatsChange change) {
  locks.Submit(ws, project, std::move(change));
}

}  // namespace app::api
