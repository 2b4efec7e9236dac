#include "internal/app/api/record_refresh.h"

#include <chrono>
#include <exception>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/gormdb/client.h"
#include "service/gormdb/driver.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/mq/mq.h"

namespace app::api {

namespace gormdb = service::gormdb;
namespace json = service::json;
namespace logger = service::logger;

namespace {

// The entries of one record due in a run, merged field by field (the later
// value wins), with the tag values they carry and the entries themselves
// (queued again when the database cannot be reached).
struct Merged {
  BatchUpdateCache entry;
  std::vector<std::pair<std::string, json::Value>> tags;
  std::vector<BatchUpdateCache> sources;
};
// Project -> "table|record" -> merged entry.
using Grouping = std::map<std::string, std::map<std::string, Merged>>;

void Merge(Grouping& g, BatchUpdateCache e, std::string tagKey) {
  Merged& m = g[e.ProjectID][e.TableID + "|" + e.DataID];
  if (m.sources.empty()) {
    m.entry = e;
  } else {
    for (auto it = e.Item.begin(); it != e.Item.end(); ++it) m.entry.Item[it.key()] = it.value();
  }
  if (!tagKey.empty()) m.tags.emplace_back(std::move(tagKey), e.Value);
  m.sources.push_back(std::move(e));
}

struct Texts {
  const char* record;
  const char* batch;
};
constexpr Texts kValueTexts{"存储项目 %s 表 %s 设备(%s)的数据点值到记录失败:%s", "批量存储设备的数据点值到记录失败:%s"};
constexpr Texts kOtherTexts{"存储项目 %s 表 %s 设备(%s)的更新通信时间到记录失败:%s",
                            "批量存储设备的更新通信时间到记录失败:%s"};

bool RefusedByServer(const std::exception& e) {
  return service::errors::As<gormdb::PostgresError>(e) != nullptr ||
         service::errors::As<gormdb::MySQLError>(e) != nullptr;
}

struct Outcome {
  std::vector<Merged*> committed;
  std::vector<BatchUpdateCache> requeue;  // the database was not reachable
};

// Writes the grouping in one transaction. A record the server refuses is
// logged and left out, and the rest is written again without it, so one bad
// record does not cost the others their values. Any other failure (no
// connection, the deadline) keeps every entry for the next run.
Outcome Write(gormdb::Client& db, const service::context::Context& ctx, Grouping& g, const Texts& texts,
              bool skipEmpty) {
  std::vector<Merged*> pending;
  for (auto& [project, records] : g) {
    for (auto& [key, m] : records) {
      if (skipEmpty && m.entry.Item.empty()) continue;
      pending.push_back(&m);
    }
  }
  Outcome out;
  while (!pending.empty()) {
    Merged* failed = nullptr;
    bool refused = false;
    try {
      db.Transaction([&](gormdb::SimpleClient& tx) {
        for (Merged* m : pending) {
          const BatchUpdateCache& e = m->entry;
          try {
            tx.Update(ctx, e.ProjectID, e.TableID, json::Value(e.DataID), e.Item);
          } catch (const std::exception& err) {
            failed = m;
            refused = RefusedByServer(err);
            logger::Warnf(texts.record, e.ProjectID, e.TableID, e.DataID, std::string(err.what()));
            throw;
          }
        }
      });
      out.committed = std::move(pending);
      return out;
    } catch (const std::exception& err) {
      logger::Warnf(texts.batch, std::string(err.what()));
    }
    if (failed == nullptr || !refused) {
      for (Merged* m : pending) {
        for (BatchUpdateCache& s : m->sources) out.requeue.push_back(std::move(s));
      }
      return out;
    }
    std::erase(pending, failed);
  }
  return out;
}

}  // namespace

void RecordRefresh::Append(BatchUpdateCache entry) {
  std::lock_guard lock(Lock);
  UpdateQueue.push_back(std::move(entry));
}

std::size_t RecordRefresh::Pending() {
  std::lock_guard lock(Lock);
  return UpdateQueue.size();
}

void RecordRefresh::CheckFreshTimeout(gormdb::Client& db, service::mq::MQ& mq, std::int64_t now) {
  std::lock_guard one_run(run_);
  std::vector<BatchUpdateCache> due;
  {
    std::lock_guard lock(Lock);
    if (UpdateQueue.empty()) return;
    std::vector<BatchUpdateCache> stay;
    for (BatchUpdateCache& e : UpdateQueue) (e.Time <= now ? due : stay).push_back(std::move(e));
    UpdateQueue = std::move(stay);
  }
  if (due.empty()) return;
  auto [ctx, cancel] = service::context::Background().WithTimeout(std::chrono::seconds(60));
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  Grouping values;
  Grouping others;
  for (BatchUpdateCache& e : due) {
    if (e.TagID.empty()) {
      Merge(others, std::move(e), "");
      continue;
    }
    std::string key = e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID;
    auto it = TagValCache.find(key);
    // json equality: another kind (1 and "1") is unequal.
    if (it != TagValCache.end() && it->second == e.Value) continue;
    Merge(values, std::move(e), std::move(key));
  }

  Outcome written = Write(db, ctx, values, kValueTexts, true);
  Outcome other = Write(db, ctx, others, kOtherTexts, false);

  // Only committed values are remembered and announced.
  for (Merged* m : written.committed) {
    for (auto& [key, value] : m->tags) TagValCache[key] = value;
    const BatchUpdateCache& e = m->entry;
    std::string text;
    try {
      text = json::Marshal(e.Item);
    } catch (const std::exception& err) {
      logger::Errorf("序列化要发送的显示到列表记录消息失败:%s", std::string(err.what()));
      continue;
    }
    try {
      mq.Publish(ctx, {"tabledata", e.ProjectID, e.TableID, e.DataID}, text);
    } catch (const std::exception& err) {
      logger::Warnf("%s", std::string(err.what()));
    }
  }

  std::vector<BatchUpdateCache> requeue = std::move(written.requeue);
  for (BatchUpdateCache& e : other.requeue) requeue.push_back(std::move(e));
  if (requeue.empty()) return;
  std::lock_guard lock(Lock);
  for (BatchUpdateCache& e : UpdateQueue) requeue.push_back(std::move(e));
  UpdateQueue = std::move(requeue);
}

}  // namespace app::api
