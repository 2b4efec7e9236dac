// The warning statistics and warning flags: the second half of the
// "warning" handler and the "warnConfirmHandleDetail" handler.
//
// One project's statistics change one message at a time: within the process
// under the project's mutex, across instances under the project's Redis lock,
// renewed while held (which also makes the counter variables'
// read-then-update safe: the platform offers no increment). Each document
// change is a compare-and-set besides (warn_store.h), so a writer outside
// the service loses nothing either. A message is made in steps; one that
// Redis keeps from being made whole is held and goes on later from the step
// it stopped at.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/delivery/request_id.h"
#include "internal/app/api/warnings/warn_platform.h"
#include "internal/app/api/warnings/warn_stats.h"
#include "internal/app/api/warnings/warn_store.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"
#include "service/logger/drop_count.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/redisdb/client.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace json = service::json;
namespace logger = service::logger;
using service::context::Background;

namespace {

// The project's statistics lock in Redis, held for one message. It lives
// `ttl` (a crashed instance's is taken over then) and is renewed at a third
// of that while held, since one message may make several platform calls of
// up to their deadline each. A lock that could not be renewed in time is
// lost: the holder then makes no step of its message any more (the message
// is held and goes on later under a new lock), so two instances never
// overlap one counter's read-then-update. A waiter gives up after three
// lives of the lock, and the message is held.
class ProjectLock {
 public:
  // unsettled: the token of an earlier attempt whose SET was sent but not
  // answered (it may have landed once Redis answered again, leaving the lock
  // ours); that attempt's lock is taken as ours then. Set to this attempt's
  // token when its SET is not answered, cleared once the lock is taken, and
  // set again when its release is not answered (the lock may still be ours).
  ProjectLock(service::redisdb::Client& redis, const std::string& project, std::chrono::milliseconds ttl,
              std::string& unsettled)
      : redis_(redis),
        unsettled_(unsettled),
        key_(project + "/warnStatsLock"),
        token_(unsettled.empty() ? NewRequestID() : unsettled),
        ttl_(ttl) {
    auto wait = std::chrono::milliseconds(1);
    const auto give_up = std::chrono::steady_clock::now() + 3 * ttl_;
    while (true) {
      try {
        if (redis_.SetNX(Background(), key_, token_, ttl_)) break;
        // Our own token: a SET the pool resent after its reply was lost, or
        // one not answered before. The lock is ours.
        if (Extend()) break;
      } catch (const std::exception& e) {
        unsettled = token_;
        static logger::RepeatedLog repeated(logger::Level::Error);
        repeated.Logf("报警统计锁 %s 获取失败:%s", key_, std::string(e.what()));
        return;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        static logger::RepeatedLog repeated(logger::Level::Error);
        repeated.Logf("报警统计锁 %s 获取失败:%s", key_, std::string("timed out"));
        return;
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, std::chrono::milliseconds(50));
    }
    held_ = true;
    unsettled.clear();
    renewer_ = std::thread([this] { Renew(); });
  }
  ~ProjectLock() {
    if (!held_) return;
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    wake_.notify_all();
    renewer_.join();
    try {
      redis_.Unlock(Background(), key_, token_);
    } catch (const std::exception& e) {
      unsettled_ = token_;
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("报警统计锁 %s 释放失败:%s", key_, std::string(e.what()));
    }
  }
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  // Taken at all: false when Redis did not answer or the wait gave up.
  bool Taken() const { return held_; }
  // Still ours; logs once when it is not.
  bool Held() const {
    if (!held_) return false;
    std::lock_guard lock(mu_);
    if (!lost_) return true;
    if (!lost_told_) {
      lost_told_ = true;
      logger::Errorf("报警统计锁 %s 已失效,本条报警的统计稍后继续修改", key_);
    }
    return false;
  }

 private:
  // A full life for the lock while it holds our token; whether it did.
  bool Extend() {
    static const service::redisdb::Script renew(
        "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) "
        "else return 0 end");
    return service::redisdb::AsInteger(redis_.Run(Background(), renew, {key_}, {token_, std::to_string(ttl_.count())})) ==
           1;
  }

  void Renew() {
    auto renewed = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!released_ && !lost_) {
      wake_.wait_for(lock, ttl_ / 3, [&] { return released_; });
      if (released_) return;
      lock.unlock();
      bool ours = true;
      try {
        ours = Extend();
        if (ours) renewed = std::chrono::steady_clock::now();
      } catch (const std::exception& e) {
        logger::Errorf("报警统计锁 %s 续期失败:%s", key_, std::string(e.what()));
        // Unreachable: the lock may still live until its last renewal's end.
        ours = std::chrono::steady_clock::now() - renewed < ttl_ - ttl_ / 3;
      }
      lock.lock();
      if (!ours) lost_ = true;
    }
  }

  service::redisdb::Client& redis_;
  std::string& unsettled_;
  const std::string key_;
  const std::string token_;
  const std::chrono::milliseconds ttl_;
  bool held_ = false;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool released_ = false;
  bool lost_ = false;
  mutable bool lost_told_ = false;
  std::thread renewer_;
};

const std::string* TextAt(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* IdOf(const json::Value& warning, const char* key) {
  auto it = warning.find(key);
  return it == warning.end() ? nullptr : TextAt(*it, "id");
}

// A boolean member of what a step carried; false when absent.
bool Said(const json::Value& carried, const char* key) {
  if (!carried.is_object()) return false;
  auto it = carried.find(key);
  return it != carried.end() && it->is_boolean() && it->get<bool>();
}

RuleChange ChangeOf(const json::Value& carried) {
  if (!carried.is_object() || !carried.contains("change")) return RuleChange::kNothing;
  return static_cast<RuleChange>(carried["change"].get<int>());
}

// What one step of a change did.
enum class Step {
  kNext,  // done: on to the next one
  kEnd,   // the change ends here, made, or ended by a failure (logged)
  kHold,  // Redis did not answer, or the lock was lost: made again from here
  kWait,  // a confirmation found nothing of its warning to lower
};

// Where a change stands between its attempts: the step to make next, and
// the document step's write (what it carried for the steps after it).
struct StatsProgress {
  std::string id = NewRequestID();  // the change's, in its writes' marks
  std::size_t step = 0;
  DocumentWrite write;
};

// The steps of one message of one project, made from where its progress
// stands: a step that Redis did not answer is made again from itself,
// never one before it, so nothing is counted twice.
struct Stats {
  WarnPlatform& platform;
  service::redisdb::Client& redis;
  service::mq::MQ& mq;
  const std::string& project;
  const ProjectLock& lock;
  StatsProgress& progress;

  Step Steps(const std::vector<std::function<Step()>>& steps) {
    while (progress.step < steps.size()) {
      const Step step = steps[progress.step]();
      if (step != Step::kNext) return step;
      ++progress.step;
    }
    return Step::kEnd;
  }

  const json::Value& Carried() const { return progress.write.Carried; }
  // A document step that does not apply: the steps after it find nothing.
  Step Skip() {
    progress.write.Carried = json::Value();
    return Step::kNext;
  }

  Step Update(const std::string& id, const json::Value& value) {
    if (!lock.Held()) return Step::kHold;
    try {
      platform.UpdateSystemVariable(CallContext().Ctx, project, id, value);
      return Step::kNext;
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("修改系统变量 %s 失败:%s", id, std::string(e.what()));
      return Step::kEnd;
    }
  }

  // The counter variable changed by delta (CounterValue).
  Step Count(const std::string& id, int delta) {
    if (!lock.Held()) return Step::kHold;
    json::Value value;
    try {
      value = platform.GetSystemVariable(CallContext().Ctx, project, id);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("查询系统变量详情 %s 失败:%s", id, std::string(e.what()));
      return Step::kEnd;
    }
    double current = 0;
    try {
      current = service::util::numberx::GetFloatNumber(value);
    } catch (const std::exception& e) {
      logger::Errorf("系统变量 %s 值转数字失败:%s", id, std::string(e.what()));
      return Step::kEnd;
    }
    return Update(id, static_cast<std::int64_t>(CounterValue(current, delta)));
  }

  // change(doc, carried): whether to write, and what the steps after it need.
  template <class Doc, class F>
  Step Document(const std::string& key, const DocumentTexts& texts, F&& change) {
    if (!lock.Held()) return Step::kHold;
    progress.write.Mark = progress.id + "/" + std::to_string(progress.step);
    switch (ChangeDocument<Doc>(redis, key, texts, progress.write, std::forward<F>(change))) {
      case DocumentResult::kDone:
        return Step::kNext;
      case DocumentResult::kFailed:
        return Step::kEnd;
      case DocumentResult::kUnanswered:
        break;
    }
    return Step::kHold;
  }

  // Carries whether it wrote and, if so, the table's counters as written.
  template <class F>
  Step Levels(const std::string& table, F&& change) {
    return Document<LevelDocument>(LevelDocumentKey(project), kLevelDocumentTexts,
                                   [&](LevelDocument& doc, json::Value& carried) {
                                     const bool written = change(doc);
                                     carried = json::Value{{"written", written}};
                                     if (written) carried["counters"] = TableCounters(doc, table);
                                     return written;
                                   });
  }
  Step LevelCounters(const std::string& table) {
    return Said(Carried(), "written") ? Update(TableCounterID(table), Carried()["counters"]) : Step::kNext;
  }

  // Carries the RuleChange.
  template <class F>
  Step Rules(const DocumentTexts& texts, F&& change) {
    return Document<RuleDocument>(RuleDocumentKey(project), texts, [&](RuleDocument& doc, json::Value& carried) {
      const auto [what, write] = change(doc);
      carried = json::Value{{"change", static_cast<int>(what)}};
      return write;
    });
  }

  void Flag(const std::string& table, const std::string& record, const std::string& topicRecord, bool on) {
    const json::Value data{{"warnFlag", on}};
    try {
      platform.UpdateTableData(CallContext().Ctx, project, table, record, data);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("修改设备(%s)的报警状态失败:%s", topicRecord, std::string(e.what()));
      return;
    }
    std::string payload;
    try {
      payload = json::Marshal(data);
    } catch (const std::exception& e) {
      logger::Errorf("序列化报警设备规则统计失败:%s", std::string(e.what()));
      return;
    }
    try {
      mq.Publish(CallContext().Ctx, {"tabledata", project, table, record}, payload);
    } catch (const std::invalid_argument& e) {
      // A topic the queue refuses is the record's own, and would stay unseen.
      logger::Warnf("%s", std::string(e.what()));
    } catch (const std::exception&) {
      // The announcement's result is not reported.
    }
  }

  Step New(const json::Value& warning, const std::string& table, const std::string& record,
           const std::string& topicRecord) {
    const std::string key = RecordKey(table, record);
    const std::string* level = TextAt(warning, "level");
    const std::string* rule = TextAt(warning, "ruleid");
    return Steps({
        [&] {
          return Document<DeviceDocument>(DeviceDocumentKey(project), kDeviceDocumentTexts,
                                          [&](DeviceDocument& doc, json::Value& carried) {
                                            const bool added = AddDevice(doc, key);
                                            carried = json::Value{{"added", added}, {"devices", doc.size()}};
                                            return added;
                                          });
        },
        [&] { return Said(Carried(), "added") ? Update("warnDeviceCount", Carried()["devices"]) : Step::kNext; },
        [&] { return Count("warnCount", 1); },
        [&] {
          if (level == nullptr) return Skip();
          return Levels(table, [&](LevelDocument& doc) { return RaiseLevel(doc, table, record, *level); });
        },
        [&] { return LevelCounters(table); },
        [&] {
          if (rule == nullptr) return Step::kEnd;
          return Rules(kRuleDocumentTexts, [&](RuleDocument& doc) {
            const RuleChange change = AddRule(doc, key, *rule);
            return std::pair{change, change != RuleChange::kNothing};
          });
        },
        [&] {
          if (ChangeOf(Carried()) == RuleChange::kWriteFlagOn) Flag(table, record, topicRecord, true);
          return Step::kNext;
        },
    });
  }

  Step Recovery(const json::Value& warning, const std::string& table, const std::string& record,
                const std::string& topicRecord) {
    const std::string* level = TextAt(warning, "level");
    const std::string* rule = TextAt(warning, "ruleid");
    return Steps({
        [&] {
          if (level == nullptr) return Skip();
          return Levels(table, [&](LevelDocument& doc) { return RecoverLevel(doc, table, record, *level); });
        },
        [&] { return LevelCounters(table); },
        [&] {
          if (rule == nullptr) return Step::kEnd;
          return Rules(kRuleRecoveryTexts, [&](RuleDocument& doc) {
            const RuleChange change = RemoveRule(doc, RecordKey(table, record), *rule);
            return std::pair{change, change == RuleChange::kWrite || change == RuleChange::kWriteFlagOff};
          });
        },
        [&] {
          const RuleChange change = ChangeOf(Carried());
          if (change == RuleChange::kWriteFlagOff || change == RuleChange::kFlagOffOnly) {
            Flag(table, record, topicRecord, false);
          }
          return Step::kNext;
        },
    });
  }

  // The record's counter first, then the counter variable, so that a
  // confirmation that overtook its warning does not lower the variable
  // before the warning raises the counter: one that finds nothing to lower
  // waits for its warning. Once `settle` (its wait is over: the warning
  // recovered first, or never came), and for a level part no level holds,
  // the variable alone is lowered, as for every confirmation.
  Step Confirmation(const std::string& table, const std::string& record, const std::string& level,
                    const std::string& member, const std::string& variable, bool settle) {
    return Steps({
        [&] {
          if (!LevelOf(level)) return Skip();
          const Step step =
              Levels(table, [&](LevelDocument& doc) { return ConfirmLevel(doc, table, record, level, member); });
          if (step != Step::kNext || Said(Carried(), "written") || settle) return step;
          return Step::kWait;
        },
        [&] { return LevelCounters(table); },
        [&] { return Count(variable, -1); },
    });
  }
};

// One change of a project's statistics, made under the project's lock.
struct StatsChange {
  std::function<Step(Stats&)> apply;
  std::size_t bytes = 0;
  StatsProgress progress;
  bool raises = false;  // a new warning: what a waiting confirmation may wait for
  // A confirmation waiting for its warning: until when.
  std::chrono::steady_clock::time_point waits_until{};
  std::function<Step(Stats&)> settle;  // made instead once its wait is over
};

constexpr std::size_t kChangeOverhead = 256;

}  // namespace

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

namespace {

// The text as the encoder writes it, each byte of invalid UTF-8 replaced, so
// that the statistics key a warning by the ids its frame showed. Only a text
// with such a byte comes back changed (the writer's "\ufffd" says so).
template <class T>
T AsWritten(const T& v, const std::string& written) {
  if (written.find("\\ufffd") == std::string::npos) return v;
  return json::Value::parse(written).get<T>();
}
std::string AsWritten(const std::string& id) { return AsWritten(id, json::Marshal(id)); }

}  // namespace

void WebsocketService::WarnStatistics(const json::Value& received, const std::string& project,
                                      const std::string& receivedRecord) {
  if (!options_.WarnStats || !received.is_object()) return;
  const std::string written = json::Marshal(received);
  const json::Value warning = AsWritten(received, written);
  const std::string topicRecord = AsWritten(receivedRecord);
  const bool recovery = warning.contains("recoveryTime");
  if (!recovery) {
    const std::string* status = TextAt(warning, "status");
    const std::string* processed = TextAt(warning, "processed");
    if ((status != nullptr && *status == "已确认") || (processed != nullptr && *processed == "已处理")) return;
  }
  const std::string* table = IdOf(warning, "table");
  const std::string* record = IdOf(warning, "tableData");
  if (table == nullptr || record == nullptr) return;

  StatsChange change;
  change.bytes = written.size() + kChangeOverhead;
  change.raises = !recovery;
  change.apply = [warning, table = *table, record = *record, topicRecord, recovery](Stats& stats) {
    return recovery ? stats.Recovery(warning, table, record, topicRecord)
                    : stats.New(warning, table, record, topicRecord);
  };
  warn_locks_->Submit(*this, project, std::move(change));
}

void WebsocketService::recWarnConfirmHandleHandle(int l, const std::vector<std::string>& topicNameList,
                                                  const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return;
  if (!options_.WarnStats) return;
  const std::size_t n = topicNameList.size();
  const std::string level = topicNameList[n - 1];
  const std::string record = AsWritten(topicNameList[n - 2]);
  const std::string table = AsWritten(topicNameList[n - 3]);
  const std::string project = topicNameList[n - 4];
  std::string member;
  std::string variable;
  if (payload == "已处理") {
    member = "processed";
    variable = "processedCount";
  } else if (payload == "已确认") {
    member = "confirm";
    variable = "confirmCount";
  } else {
    return;
  }
  // Redis and the platform: off the handler task, in the project's order.
  const bool taken = calls_->Run(project, "warnstats", payload.size(), [=, this] {
    StatsChange change;
    change.bytes = payload.size() + kChangeOverhead;
    change.apply = [=](Stats& stats) { return stats.Confirmation(table, record, level, member, variable, false); };
    change.settle = [=](Stats& stats) { return stats.Confirmation(table, record, level, member, variable, true); };
    warn_locks_->Submit(*this, project, std::move(change));
  });
  if (!taken) RefusedWarnStats(*warn_locks_);
}

}  // namespace app::api
