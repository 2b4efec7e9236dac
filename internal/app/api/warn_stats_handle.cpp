// The warning statistics and warning flags: the second half of the
// "warning" handler and the "warnConfirmHandleDetail" handler.
//
// One project's statistics change one message at a time: within the process
// under the project's mutex, across instances under the project's Redis lock,
// renewed while held (which also makes the counter variables'
// read-then-update safe: the platform offers no increment). Each document change is a compare-and-set
// besides (warn_store.h), so a writer outside the service loses nothing
// either.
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

#include "internal/app/api/call_lanes.h"
#include "internal/app/api/kind_filters.h"
#include "internal/app/api/request_id.h"
#include "internal/app/api/warn_platform.h"
#include "internal/app/api/warn_stats.h"
#include "internal/app/api/warn_store.h"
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
// lost: the holder then changes no counter any more, so two instances never
// overlap one counter's read-then-update. A waiter gives up after three
// lives of the lock, and the message then changes no statistics.
class ProjectLock {
 public:
  // unsettled: the token of an earlier attempt whose SET was sent but not
  // answered (it may have landed once Redis answered again, leaving the lock
  // ours); that attempt's lock is taken as ours then. Set to this attempt's
  // token when its SET is not answered, cleared once the lock is taken.
  ProjectLock(service::redisdb::Client& redis, const std::string& project, std::chrono::milliseconds ttl,
              std::string& unsettled)
      : redis_(redis),
        key_(project + "/warnStatsLock"),
        token_(unsettled.empty() ? NewRequestID() : unsettled),
        ttl_(ttl) {
    auto wait = std::chrono::milliseconds(1);
    const auto give_up = std::chrono::steady_clock::now() + 3 * ttl_;
    while (true) {
      try {
        if (redis_.SetNX(Background(), key_, token_, ttl_)) break;
        if (!unsettled.empty() && Extend()) break;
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
      logger::Errorf("报警统计锁 %s 已失效,本条报警不再修改统计", key_);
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

// The steps of one message of one project.
struct Stats {
  WarnPlatform& platform;
  service::redisdb::Client& redis;
  service::mq::MQ& mq;
  const std::string& project;
  const ProjectLock& lock;

  bool Update(const std::string& id, const json::Value& value) {
    if (!lock.Held()) return false;
    try {
      platform.UpdateSystemVariable(CallContext().Ctx, project, id, value);
      return true;
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("修改系统变量 %s 失败:%s", id, std::string(e.what()));
      return false;
    }
  }

  // The counter variable changed by delta (CounterValue).
  bool Count(const std::string& id, int delta) {
    if (!lock.Held()) return false;
    json::Value value;
    try {
      value = platform.GetSystemVariable(CallContext().Ctx, project, id);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("查询系统变量详情 %s 失败:%s", id, std::string(e.what()));
      return false;
    }
    double current = 0;
    try {
      current = service::util::numberx::GetFloatNumber(value);
    } catch (const std::exception& e) {
      logger::Errorf("系统变量 %s 值转数字失败:%s", id, std::string(e.what()));
      return false;
    }
    return Update(id, static_cast<std::int64_t>(CounterValue(current, delta)));
  }

  template <class F>
  bool Levels(const std::string& table, F&& change) {
    bool written = false;
    json::Value counters;
    if (!ChangeDocument<LevelDocument>(redis, LevelDocumentKey(project), kLevelDocumentTexts,
                                       [&](LevelDocument& doc) {
                                         written = change(doc);
                                         if (written) counters = TableCounters(doc, table);
                                         return written;
                                       })) {
      return false;
    }
    return !written || Update(TableCounterID(table), counters);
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

  void New(const json::Value& warning, const std::string& table, const std::string& record,
           const std::string& topicRecord) {
    const std::string key = RecordKey(table, record);
    bool added = false;
    std::size_t devices = 0;
    if (!ChangeDocument<DeviceDocument>(redis, DeviceDocumentKey(project), kDeviceDocumentTexts,
                                        [&](DeviceDocument& doc) {
                                          added = AddDevice(doc, key);
                                          devices = doc.size();
                                          return added;
                                        })) {
      return;
    }
    if (added && !Update("warnDeviceCount", static_cast<std::int64_t>(devices))) return;
    if (!Count("warnCount", 1)) return;
    if (const std::string* level = TextAt(warning, "level")) {
      if (!Levels(table, [&](LevelDocument& doc) { return RaiseLevel(doc, table, record, *level); })) return;
    }
    const std::string* rule = TextAt(warning, "ruleid");
    if (rule == nullptr) return;
    RuleChange change = RuleChange::kNothing;
    if (!ChangeDocument<RuleDocument>(redis, RuleDocumentKey(project), kRuleDocumentTexts, [&](RuleDocument& doc) {
          change = AddRule(doc, key, *rule);
          return change != RuleChange::kNothing;
        })) {
      return;
    }
    if (change == RuleChange::kWriteFlagOn) Flag(table, record, topicRecord, true);
  }

  void Recovery(const json::Value& warning, const std::string& table, const std::string& record,
                const std::string& topicRecord) {
    if (const std::string* level = TextAt(warning, "level")) {
      if (!Levels(table, [&](LevelDocument& doc) { return RecoverLevel(doc, table, record, *level); })) return;
    }
    const std::string* rule = TextAt(warning, "ruleid");
    if (rule == nullptr) return;
    RuleChange change = RuleChange::kNothing;
    if (!ChangeDocument<RuleDocument>(redis, RuleDocumentKey(project), kRuleRecoveryTexts, [&](RuleDocument& doc) {
          change = RemoveRule(doc, RecordKey(table, record), *rule);
          return change == RuleChange::kWrite || change == RuleChange::kWriteFlagOff;
        })) {
      return;
    }
    if (change == RuleChange::kWriteFlagOff || change == RuleChange::kFlagOffOnly) {
      Flag(table, record, topicRecord, false);
    }
  }
};

// One change of a project's statistics, made under the project's lock.
struct StatsChange {
  std::function<void(Stats&)> apply;
  std::size_t bytes = 0;
};

constexpr std::size_t kChangeOverhead = 256;

}  // namespace

// Per project: the mutex that makes its statistics change one message at a
// time in the process, and the changes whose Redis lock could not be taken
// (Redis not answering, or another instance holding it past the wait),
// held in arrival order and made once the lock can be taken: a later change
// of the project waits behind them. A thread of its own hands a retry of
// each project with held changes to the project's lane once a second. What
// is held is bounded by count and bytes; a change beyond is dropped,
// counted and logged.
class WarnStatsLocks {
 public:
  static constexpr std::size_t kHeldCount = 10000;
  static constexpr std::size_t kHeldBytes = 16u << 20;

  ~WarnStatsLocks() { Stop(); }

  std::shared_ptr<std::mutex> Of(const std::string& project) {
    std::lock_guard<std::mutex> lock(m_);
    auto& slot = locks_[project];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

  // Makes the change now unless changes of the project are held: then, or
  // when its lock cannot be taken, it is held behind them.
  void Submit(WebsocketService& ws, const std::string& project, StatsChange change) {
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = held_.find(project);
      if (it != held_.end() && !it->second.changes.empty()) {
        HoldLocked(project, std::move(change));
        return;
      }
    }
    if (!Apply(ws, project, change)) {
      std::lock_guard<std::mutex> lock(m_);
      HoldLocked(project, std::move(change));
    }
  }

  // The project's held changes, in order, while its lock can be taken.
  void Retry(WebsocketService& ws, const std::string& project) {
    for (;;) {
      StatsChange change;
      {
        std::lock_guard<std::mutex> lock(m_);
        auto it = held_.find(project);
        if (it == held_.end()) return;
        it->second.retry_asked = false;
        if (it->second.changes.empty()) {
          held_.erase(it);
          return;
        }
        change = it->second.changes.front();
      }
      if (!Apply(ws, project, change)) return;  // the next retry tries again
      std::lock_guard<std::mutex> lock(m_);
      auto it = held_.find(project);
      if (it == held_.end() || it->second.changes.empty()) return;
      count_ -= 1;
      bytes_ -= it->second.changes.front().bytes;
      it->second.changes.pop_front();
    }
  }

  // Hands a retry of each project with held changes to ws's lanes (one at a
  // time per project).
  void AskRetries(WebsocketService& ws) {
    std::vector<std::string> projects;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& [project, held] : held_) {
        if (held.changes.empty() || held.retry_asked) continue;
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
        if (stopped_ || count_ == 0) continue;
        lock.unlock();
        AskRetries(ws);
        lock.lock();
      }
    });
  }

  // Ends the retries; how many changes are still held.
  std::size_t Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }

 private:
  // Under both locks, in the project's order; false when its lock could not
  // be taken (the change was not begun).
  bool Apply(WebsocketService& ws, const std::string& project, const StatsChange& change) {
    std::lock_guard<std::mutex> in_process(*Of(project));
    std::string unsettled;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (auto it = unsettled_.find(project); it != unsettled_.end()) unsettled = it->second;
    }
    ProjectLock across(ws.RedisDB, project, ws.Options().WarnLockTTL, unsettled);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (unsettled.empty()) {
        unsettled_.erase(project);
      } else {
        unsettled_[project] = unsettled;
      }
    }
    if (!across.Taken()) return false;
    if (!across.Held()) return true;
    Stats stats{*ws.Options().WarnStats, ws.RedisDB, ws.Mq, project, across};
    change.apply(stats);
    return true;
  }

  void HoldLocked(const std::string& project, StatsChange change) {
    const std::size_t bytes = change.bytes;
    if (count_ + 1 > kHeldCount || bytes_ + bytes > kHeldBytes) {
      dropped_.Add();
      return;
    }
    count_ += 1;
    bytes_ += bytes;
    held_[project].changes.push_back(std::move(change));
  }

  struct Held {
    std::deque<StatsChange> changes;
    bool retry_asked = false;  // a retry waits in the project's lane
  };

  std::mutex m_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::map<std::string, Held> held_;
  std::map<std::string, std::string> unsettled_;  // ProjectLock's, by project
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
  std::thread ticker_;
  logger::DropCount dropped_{"报警统计等待重试已满,已丢弃 %d 条(共 %d 条)"};
};

std::shared_ptr<WarnStatsLocks> MakeWarnStatsLocks() { return std::make_shared<WarnStatsLocks>(); }

void StartWarnRetries(WarnStatsLocks& locks, WebsocketService& ws) { locks.Start(ws); }

void RetryWarnStatsNow(WarnStatsLocks& locks, WebsocketService& ws) { locks.AskRetries(ws); }

std::size_t StopWarnRetries(WarnStatsLocks& locks) { return locks.Stop(); }

void WebsocketService::WarnStatistics(const json::Value& warning, const std::string& project,
                                      const std::string& topicRecord) {
  if (!options_.WarnStats || !warning.is_object()) return;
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
  change.bytes = warning.dump().size() + kChangeOverhead;
  change.apply = [warning, table = *table, record = *record, topicRecord, recovery](Stats& stats) {
    if (recovery) {
      stats.Recovery(warning, table, record, topicRecord);
    } else {
      stats.New(warning, table, record, topicRecord);
    }
  };
  warn_locks_->Submit(*this, project, std::move(change));
}

void WebsocketService::recWarnConfirmHandleHandle(int l, const std::vector<std::string>& topicNameList,
                                                  const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return;
  if (!options_.WarnStats) return;
  const std::size_t n = topicNameList.size();
  const std::string level = topicNameList[n - 1];
  const std::string record = topicNameList[n - 2];
  const std::string table = topicNameList[n - 3];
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
  calls_->Run(project, "warnstats", payload.size(), [=, this] {
    StatsChange change;
    change.bytes = payload.size() + kChangeOverhead;
    change.apply = [=](Stats& stats) {
      if (!stats.Count(variable, -1)) return;
      stats.Levels(table, [&](LevelDocument& doc) { return ConfirmLevel(doc, table, record, level, member); });
    };
    warn_locks_->Submit(*this, project, std::move(change));
  });
}

}  // namespace app::api
