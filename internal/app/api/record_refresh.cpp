#include "internal/app/api/record_refresh.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include "internal/app/api/held_writes.h"
#include "service/context/context.h"
#include "service/gormdb/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/mq/mq.h"

namespace app::api {

namespace gormdb = service::gormdb;
namespace json = service::json;
namespace logger = service::logger;

namespace {

using Queued = RecordRefresh::Queued;

// The entries of one record due in a run, merged field by field (the later
// value wins), with the tag values they carry and the entries themselves
// (held when the database cannot be reached).
struct Merged {
  BatchUpdateCache entry;
  std::vector<std::pair<std::string, json::Value>> tags;
  std::vector<Queued> sources;
};
// Project -> "table|record" -> merged entry.
using Grouping = std::map<std::string, std::map<std::string, Merged>>;

void Merge(Grouping& g, Queued q, std::string tagKey) {
  const BatchUpdateCache& e = q.entry;
  Merged& m = g[e.ProjectID][e.TableID + "|" + e.DataID];
  if (m.sources.empty()) {
    m.entry = e;
  } else {
    for (auto it = e.Item.begin(); it != e.Item.end(); ++it) m.entry.Item[it.key()] = it.value();
  }
  if (!tagKey.empty()) m.tags.emplace_back(std::move(tagKey), e.Value);
  m.sources.push_back(std::move(q));
}

std::size_t EntryBytes(const BatchUpdateCache& e) {
  return sizeof(Queued) + e.ProjectID.size() + e.TableID.size() + e.DataID.size() + e.TagID.size() +
         ValueBytes(e.Value) + ValueBytes(e.Item);
}

struct Texts {
  const char* record;
  const char* batch;
};
constexpr Texts kValueTexts{"存储项目 %s 表 %s 设备(%s)的数据点值到记录失败:%s", "批量存储设备的数据点值到记录失败:%s"};
constexpr Texts kOtherTexts{"存储项目 %s 表 %s 设备(%s)的更新通信时间到记录失败:%s",
                            "批量存储设备的更新通信时间到记录失败:%s"};

struct Outcome {
  std::vector<Merged*> committed;
  std::vector<Queued> held;  // the database was not reachable
};

// Writes the grouping in one transaction. A record the server refuses is
// logged and left out, and the rest is written again without it, so one bad
// record does not cost the others their values. Any other failure (no
// connection, the deadline) keeps every entry for the next run, marked when
// the COMMIT was cut on the server.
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
    bool mayBeWritten = false;
    try {
      db.Transaction(ctx, [&](gormdb::SimpleClient& tx) {
        for (Merged* m : pending) {
          const BatchUpdateCache& e = m->entry;
          try {
            tx.Update(ctx, e.ProjectID, e.TableID, json::Value(e.DataID), e.Item);
          } catch (const std::exception& err) {
            failed = m;
            refused = !Unreachable(err);
            logger::Warnf(texts.record, e.ProjectID, e.TableID, e.DataID, std::string(err.what()));
            throw;
          }
        }
      });
      out.committed = std::move(pending);
      return out;
    } catch (const std::exception& err) {
      logger::Warnf(texts.batch, std::string(err.what()));
      mayBeWritten = MayBeWritten(err);
    }
    if (failed == nullptr || !refused) {
      for (Merged* m : pending) {
        for (Queued& s : m->sources) {
          s.may_be_written = s.may_be_written || mayBeWritten;
          out.held.push_back(std::move(s));
        }
      }
      return out;
    }
    std::erase(pending, failed);
  }
  return out;
}

}  // namespace

RecordRefresh::RecordRefresh(std::size_t budget_bytes) : budget_(budget_bytes) {}

void RecordRefresh::Append(BatchUpdateCache entry) {
  const std::size_t bytes = EntryBytes(entry);
  std::lock_guard lock(Lock);
  // An entry is always taken when nothing else waits, whatever it weighs.
  if (bytes_ > 0 && bytes_ + bytes > budget_) {
    dropped_.Add();
    return;
  }
  bytes_ += bytes;
  UpdateQueue.push_back(Queued{std::move(entry), next_seq_++, bytes});
}

namespace {
// The record fields an entry writes.
template <class F>
void ForFields(const BatchUpdateCache& e, F&& f) {
  for (auto it = e.Item.begin(); it != e.Item.end(); ++it) f(std::make_tuple(e.ProjectID, e.TableID, e.DataID, it.key()));
}
}  // namespace

RecordRefresh::Left RecordRefresh::Count() {
  std::lock_guard lock(Lock);
  // Each field by its latest value: what a run took is newer than what is
  // held, what is queued newer than both.
  std::map<Field, bool> unknown;
  for (const auto& [field, q] : held_) unknown[field] = q.may_be_written;
  for (const Field& field : in_run_) unknown[field] = true;
  for (const Queued& q : UpdateQueue) ForFields(q.entry, [&](Field field) { unknown[std::move(field)] = false; });
  Left left;
  for (const auto& [field, maybe] : unknown) ++(maybe ? left.unknown : left.lost);
  return left;
}

void RecordRefresh::HoldLocked(Queued q) {
  BatchUpdateCache& e = q.entry;
  auto [it, fresh] = held_.try_emplace({e.ProjectID, e.TableID, e.DataID, e.Item.begin().key()});
  if (!fresh) {
    if (it->second.seq > q.seq) return;
    bytes_ -= it->second.bytes;
  }
  if (bytes_ > 0 && bytes_ + q.bytes > budget_) {
    held_.erase(it);
    dropped_.Add();
    return;
  }
  bytes_ += q.bytes;
  it->second = std::move(q);
}

void RecordRefresh::CheckFreshTimeout(gormdb::Client& db, service::mq::MQ& mq, std::int64_t now,
                                      const service::context::Context& parent) {
  Run(db, &mq, now, parent);
}

std::size_t RecordRefresh::Flush(gormdb::Client& db, const service::context::Context& parent) {
  Run(db, nullptr, std::numeric_limits<std::int64_t>::max(), parent);
  return Pending();
}

void RecordRefresh::Run(gormdb::Client& db, service::mq::MQ* mq, std::int64_t now,
                        const service::context::Context& parent) {
  std::lock_guard one_run(run_);
  std::vector<Queued> due;
  {
    std::lock_guard lock(Lock);
    if (UpdateQueue.empty() && held_.empty()) return;
    for (auto& [key, q] : held_) due.push_back(std::move(q));
    held_.clear();
    std::vector<Queued> stay;
    for (Queued& q : UpdateQueue) (q.entry.Time <= now ? due : stay).push_back(std::move(q));
    UpdateQueue = std::move(stay);
    for (const Queued& q : due) {
      bytes_ -= q.bytes;
      ForFields(q.entry, [&](Field field) { in_run_.push_back(std::move(field)); });
    }
  }
  struct EndRun {
    RecordRefresh& r;
    ~EndRun() {
      std::lock_guard lock(r.Lock);
      r.in_run_.clear();
    }
  } end_run{*this};
  if (due.empty()) return;
  // What failed runs held comes before the due entries of the same fields.
  std::sort(due.begin(), due.end(), [](const Queued& a, const Queued& b) { return a.seq < b.seq; });
  auto [ctx, cancel] = parent.WithTimeout(std::chrono::seconds(60));
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  Grouping values;
  Grouping others;
  // The tag values this run takes, over those committed before it.
  std::map<std::string, json::Value> taken;
  for (Queued& q : due) {
    const BatchUpdateCache& e = q.entry;
    if (e.TagID.empty()) {
      Merge(others, std::move(q), "");
      continue;
    }
    std::string key = e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID;
    const json::Value* last = nullptr;
    if (auto t = taken.find(key); t != taken.end()) {
      last = &t->second;
    } else if (auto c = TagValCache.find(key); c != TagValCache.end()) {
      last = &c->second;
    }
    // json equality: another kind (1 and "1") is unequal.
    if (last != nullptr && *last == e.Value) continue;
    taken[key] = e.Value;
    Merge(values, std::move(q), std::move(key));
  }

  Outcome written = Write(db, ctx, values, kValueTexts, true);
  Outcome other = Write(db, ctx, others, kOtherTexts, false);

  // Only committed values are remembered and announced.
  for (Merged* m : written.committed) {
    for (auto& [key, value] : m->tags) TagValCache[key] = value;
    const BatchUpdateCache& e = m->entry;
    if (mq == nullptr) continue;
    std::string text;
    try {
      text = json::Marshal(e.Item);
    } catch (const std::exception& err) {
      logger::Errorf("序列化要发送的显示到列表记录消息失败:%s", std::string(err.what()));
      continue;
    }
    try {
      mq->Publish(ctx, {"tabledata", e.ProjectID, e.TableID, e.DataID}, text);
    } catch (const std::exception& err) {
      logger::Warnf("%s", std::string(err.what()));
    }
  }

  // Held one value per field: an entry of several fields is held as one
  // entry per field, and one of none writes nothing.
  std::vector<Queued> held = std::move(written.held);
  for (Queued& q : other.held) held.push_back(std::move(q));
  if (held.empty()) return;
  std::vector<Queued> fields;
  for (Queued& q : held) {
    const BatchUpdateCache& e = q.entry;
    if (e.Item.size() == 1) {
      fields.push_back(std::move(q));
      continue;
    }
    for (auto it = e.Item.begin(); it != e.Item.end(); ++it) {
      Queued one{e, q.seq, 0, q.may_be_written};
      one.entry.Item = json::Value::object();
      one.entry.Item[it.key()] = it.value();
      one.bytes = EntryBytes(one.entry);
      fields.push_back(std::move(one));
    }
  }
  std::lock_guard lock(Lock);
  for (Queued& q : fields) HoldLocked(std::move(q));
  in_run_.clear();  // held now, counted once
}

}  // namespace app::api
