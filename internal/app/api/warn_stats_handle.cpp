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
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/redisdb/client.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace json = service::json;
namespace logger = service::logger;
using service::context::Background;

class WarnStatsLocks {
 public:
  std::shared_ptr<std::mutex> Of(const std::string& project) {
    std::lock_guard<std::mutex> lock(m_);
    auto& slot = locks_[project];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

std::shared_ptr<WarnStatsLocks> MakeWarnStatsLocks() { return std::make_shared<WarnStatsLocks>(); }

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
  ProjectLock(service::redisdb::Client& redis, const std::string& project, std::chrono::milliseconds ttl)
      : redis_(redis), key_(project + "/warnStatsLock"), token_(NewRequestID()), ttl_(ttl) {
    auto wait = std::chrono::milliseconds(1);
    const auto give_up = std::chrono::steady_clock::now() + 3 * ttl_;
    while (true) {
      try {
        if (redis_.SetNX(Background(), key_, token_, ttl_)) break;
      } catch (const std::exception& e) {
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
  void Renew() {
    static const service::redisdb::Script renew(
        "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) "
        "else return 0 end");
    auto renewed = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!released_ && !lost_) {
      wake_.wait_for(lock, ttl_ / 3, [&] { return released_; });
      if (released_) return;
      lock.unlock();
      bool ours = true;
      try {
        const auto reply = redis_.Run(Background(), renew, {key_}, {token_, std::to_string(ttl_.count())});
        ours = service::redisdb::AsInteger(reply) == 1;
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

}  // namespace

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

  std::lock_guard<std::mutex> in_process(*warn_locks_->Of(project));
  ProjectLock across(RedisDB, project, options_.WarnLockTTL);
  if (!across.Held()) return;
  Stats stats{*options_.WarnStats, RedisDB, Mq, project, across};
  if (recovery) {
    stats.Recovery(warning, *table, *record, topicRecord);
  } else {
    stats.New(warning, *table, *record, topicRecord);
  }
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
    std::lock_guard<std::mutex> in_process(*warn_locks_->Of(project));
    ProjectLock across(RedisDB, project, options_.WarnLockTTL);
    if (!across.Held()) return;
    Stats stats{*options_.WarnStats, RedisDB, Mq, project, across};
    if (!stats.Count(variable, -1)) return;
    stats.Levels(table, [&](LevelDocument& doc) { return ConfirmLevel(doc, table, record, level, member); });
  });
}

}  // namespace app::api
