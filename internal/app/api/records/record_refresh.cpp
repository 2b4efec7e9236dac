#include "internal/app/api/records/record_refresh.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/records/held_writes.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/errors/response_error.h"
#include "service/gormdb/client.h"
#include "service/gormdb/gormdb.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/mq/mq.h"

namespace app::api {

namespace gormdb = service::gormdb;
namespace json = service::json;
namespace logger = service::logger;

namespace {

using Queued = RecordRefresh::Queued;
using Field = std::tuple<std::string, std::string, std::string, std::string>;

// The entries of one record taken by a run, merged field by field (the
// later value wins). They stay where the run took them: `taken` lists them
// by their place, in the order they were appended. The fields of several
// are moved into `merged`, so a value is never in memory twice; their keys
// stay, which is all a count reads.
struct Group {
  std::uint32_t begin = 0;  // of `taken`
  std::uint32_t end = 0;
  BatchUpdateCache* first = nullptr;
  json::Value* item = nullptr;  // the first entry's own, or `merged`
  json::Value merged;
};

// What an entry takes where it takes most, as the allocator gives it out: a
// run takes it into a slot of a vector (queued it had one, which may hold as
// much again unused) with an index of its own, and holds it again, one entry
// a field, each in a tree node keyed by its field, which repeats the
// record's names, before its slot is freed.
std::size_t EntryBytes(const BatchUpdateCache& e) {
  constexpr std::size_t kHeldNode = Chunk(4 * sizeof(void*) + sizeof(Field) + sizeof(Queued));
  // Its place in the run's order, and its record's group in a vector that
  // may hold as much again unused.
  constexpr std::size_t kRunIndex = sizeof(std::uint32_t) + 2 * sizeof(Group);
  const std::size_t names = HeapBytes(e.ProjectID) + HeapBytes(e.TableID) + HeapBytes(e.DataID);
  const std::size_t tag = HeapBytes(e.TagID) + ValueBytes(e.Value);
  const std::size_t fields = e.Item.size();
  std::size_t held = (fields > 0 ? fields : 1) * kHeldNode + names;
  if (fields > 1) held += (fields - 1) * (names + tag) + fields * Chunk(sizeof(json::Value::object_t));
  // A run merges the fields of a record's entries into one object of its own.
  std::size_t merged = Chunk(sizeof(json::Value::object_t));
  for (auto it = e.Item.begin(); it != e.Item.end(); ++it) {
    held += HeapBytes(it.key());
    merged += Chunk(kTreeNode) + HeapBytes(it.key());
  }
  return sizeof(Queued) + kRunIndex + merged + names + tag + ValueBytes(e.Item) + std::max(sizeof(Queued), held);
}

// The record fields an entry writes.
template <class F>
void ForFields(const BatchUpdateCache& e, F&& f) {
  for (auto it = e.Item.begin(); it != e.Item.end(); ++it) f(std::make_tuple(e.ProjectID, e.TableID, e.DataID, it.key()));
}

// The project's storage or the table is missing: every record of the table
// is refused alike.
bool TableMissing(const std::exception& e) {
  const auto* r = service::errors::As<service::errors::ResponseError>(e);
  return r != nullptr && (r->Code == gormdb::kCodeTableNotExist || r->Code == gormdb::kCodeDBNotExist);
}


struct Texts {
  const char* record;
  const char* batch;
};
constexpr Texts kValueTexts{"存储项目 %s 表 %s 设备(%s)的数据点值到记录失败:%s", "批量存储设备的数据点值到记录失败:%s"};
constexpr Texts kOtherTexts{"存储项目 %s 表 %s 设备(%s)的更新通信时间到记录失败:%s",
                            "批量存储设备的更新通信时间到记录失败:%s"};

struct Outcome {
  std::vector<Group*> committed;
  std::vector<Group*> held;  // the database was not reachable
  bool may_be_written = false;  // a COMMIT of them was cut on the server
  std::string cause;            // why they are held
};

// A record the server refuses may be refused at each message: folded, the
// names from outside bounded. One the database was not reached for is said
// by the run, once as its entries start to wait and once as they are written.
logger::RepeatedLogs& Refusals() {
  static logger::RepeatedLogs refused(logger::Level::Warn);
  return refused;
}

// Writes the groups in one transaction. A record the server refuses is
// logged and left out (with it every record of its table when the table or
// its project's storage is missing), and the rest is written again without
// it, so one bad record does not cost the others their values. Any other
// failure (no connection, the deadline) keeps every entry for the next run,
// marked when the COMMIT was cut on the server.
Outcome Write(gormdb::Client& db, const service::context::Context& ctx, std::vector<Group>& groups,
              const Texts& texts, bool skipEmpty) {
  std::vector<Group*> pending;
  for (Group& g : groups) {
    if (skipEmpty && g.item->empty()) continue;
    pending.push_back(&g);
  }
  Outcome out;
  while (!pending.empty()) {
    Group* failed = nullptr;
    bool refused = false;
    bool table = false;
    try {
      db.Transaction(ctx, [&](gormdb::SimpleClient& tx) {
        for (Group* g : pending) {
          const BatchUpdateCache& e = *g->first;
          try {
            tx.Update(ctx, e.ProjectID, e.TableID, json::Value(e.DataID), *g->item);
          } catch (const std::exception& err) {
            failed = g;
            refused = !Unreachable(err);
            table = refused && TableMissing(err);
            if (refused) {
              Refusals().Logf(texts.record, texts.record, logger::Excerpt(e.ProjectID), logger::Excerpt(e.TableID),
                              logger::Excerpt(e.DataID), logger::Excerpt(err.what()));
            }
            throw;
          }
        }
      });
      out.committed = std::move(pending);
      return out;
    } catch (const std::exception& err) {
      if (failed != nullptr && refused) Refusals().Logf(texts.batch, texts.batch, logger::Excerpt(err.what()));
      out.may_be_written = MayBeWritten(err);
      out.cause = logger::Excerpt(err.what());
    }
    if (failed == nullptr || !refused) {
      out.held = std::move(pending);
      return out;
    }
    if (table) {
      const BatchUpdateCache& f = *failed->first;
      std::erase_if(pending, [&](const Group* g) {
        return g->first->ProjectID == f.ProjectID && g->first->TableID == f.TableID;
      });
    } else {
      std::erase(pending, failed);
    }
  }
  return out;
}

}  // namespace

RecordRefresh::RecordRefresh(std::size_t budget_bytes) : budget_(budget_bytes) {}

void RecordRefresh::DropLocked(const BatchUpdateCache& e) {
  dropped_.Add();
  dropped_fields_ += e.Item.empty() ? 1 : e.Item.size();
}

void RecordRefresh::Append(BatchUpdateCache entry) {
  const std::size_t bytes = EntryBytes(entry);
  std::lock_guard lock(Lock);
  // An entry is always taken when nothing else waits, whatever it weighs.
  if (bytes_ > 0 && bytes_ + bytes > budget_) {
    DropLocked(entry);
    return;
  }
  bytes_ += bytes;
  UpdateQueue.push_back(Queued{std::move(entry), next_seq_++, bytes});
}

RecordRefresh::Left RecordRefresh::Count() {
  std::lock_guard lock(Lock);
  // Each field by its latest value: what a run took is newer than what is
  // held, what is queued newer than both.
  std::map<Field, bool> unknown;
  for (const auto& [field, q] : held_) unknown[field] = q.may_be_written;
  if (in_run_ != nullptr) {
    for (const Queued& q : *in_run_) ForFields(q.entry, [&](Field field) { unknown[std::move(field)] = true; });
  }
  for (const Queued& q : UpdateQueue) ForFields(q.entry, [&](Field field) { unknown[std::move(field)] = false; });
  Left left;
  for (const auto& [field, maybe] : unknown) ++(maybe ? left.unknown : left.lost);
  left.dropped = dropped_fields_;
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
    DropLocked(e);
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
  // What a large run freed goes back to the system once it is done (the
  // scheduler runs each on a thread of its own, so its blocks would stay in
  // that thread's heap).
  struct HandBackAtEnd {
    bool ask = false;
    ~HandBackAtEnd() {
      if (ask) HandBackSoon();
    }
  } hand_back;
  // What the run takes keeps its weight until the run is done with it, so
  // the queue, what is held and the run stay within the budget together.
  std::vector<Queued> due;
  std::size_t due_bytes = 0;
  {
    std::lock_guard lock(Lock);
    if (UpdateQueue.empty() && held_.empty()) return;
    std::size_t n = held_.size();
    for (const Queued& q : UpdateQueue) n += q.entry.Time <= now ? 1 : 0;
    if (n == 0) return;
    due.reserve(n);
    // Node by node, so what is held is not in memory twice.
    while (!held_.empty()) due.push_back(std::move(held_.extract(held_.begin()).mapped()));
    std::size_t stay = 0;
    for (std::size_t i = 0; i < UpdateQueue.size(); ++i) {
      if (UpdateQueue[i].entry.Time <= now) {
        due.push_back(std::move(UpdateQueue[i]));
      } else if (stay++ != i) {
        UpdateQueue[stay - 1] = std::move(UpdateQueue[i]);
      }
    }
    UpdateQueue.erase(UpdateQueue.begin() + static_cast<std::ptrdiff_t>(stay), UpdateQueue.end());
    if (UpdateQueue.capacity() > 2 * UpdateQueue.size() + 1024) UpdateQueue.shrink_to_fit();
    for (const Queued& q : due) due_bytes += q.bytes;
    in_run_ = &due;
  }
  bool handed = false;  // the run's entries are held or gone
  struct EndRun {
    RecordRefresh& r;
    std::size_t bytes;
    bool& handed;
    ~EndRun() {
      if (handed) return;
      std::lock_guard lock(r.Lock);
      r.in_run_ = nullptr;
      r.bytes_ -= bytes;
    }
  } end_run{*this, due_bytes, handed};
  hand_back.ask = due_bytes >= kLargeValue;
  auto [ctx, cancel] = parent.WithTimeout(std::chrono::seconds(60));
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // The entries by record, values (with a tag) apart from the others, each
  // record's in the order they were appended (what failed runs held comes
  // before the due entries of the same fields).
  std::vector<std::uint32_t> taken(due.size());
  for (std::uint32_t i = 0; i < taken.size(); ++i) taken[i] = i;
  std::sort(taken.begin(), taken.end(), [&](std::uint32_t a, std::uint32_t b) {
    const BatchUpdateCache& x = due[a].entry;
    const BatchUpdateCache& y = due[b].entry;
    return std::forward_as_tuple(x.TagID.empty(), x.ProjectID, x.TableID, x.DataID, due[a].seq) <
           std::forward_as_tuple(y.TagID.empty(), y.ProjectID, y.TableID, y.DataID, due[b].seq);
  });
  std::vector<Group> values;
  std::vector<Group> others;
  std::uint32_t kept = 0;  // `taken` is compacted to the entries written
  for (std::uint32_t at = 0; at < taken.size();) {
    const BatchUpdateCache& head = due[taken[at]].entry;
    const bool tagged = !head.TagID.empty();
    Group g;
    g.begin = kept;
    // The tag values of this record taken so far, over those committed.
    std::vector<std::pair<const std::string*, const json::Value*>> last;
    for (; at < taken.size(); ++at) {
      const BatchUpdateCache& e = due[taken[at]].entry;
      if (e.TagID.empty() == tagged || e.ProjectID != head.ProjectID || e.TableID != head.TableID ||
          e.DataID != head.DataID) {
        break;
      }
      if (tagged) {
        auto mine = std::find_if(last.begin(), last.end(), [&](const auto& l) { return *l.first == e.TagID; });
        const json::Value* previous = nullptr;
        if (mine != last.end()) {
          previous = mine->second;
        } else if (auto c = TagValCache.find(e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID);
                   c != TagValCache.end()) {
          previous = &c->second;
        }
        // json equality: another kind (1 and "1") is unequal.
        if (previous != nullptr && *previous == e.Value) continue;
        if (mine != last.end()) {
          mine->second = &e.Value;
        } else {
          last.emplace_back(&e.TagID, &e.Value);
        }
      }
      taken[kept++] = taken[at];
    }
    g.end = kept;
    if (g.begin == g.end) continue;
    g.first = &due[taken[g.begin]].entry;
    g.item = &g.first->Item;
    if (g.end - g.begin > 1) {
      g.merged = json::Value::object();
      for (std::uint32_t i = g.begin; i < g.end; ++i) {
        json::Value& item = due[taken[i]].entry.Item;
        for (auto it = item.begin(); it != item.end(); ++it) g.merged[it.key()] = std::move(it.value());
      }
    }
    (tagged ? values : others).push_back(std::move(g));
  }
  // The groups are in place now: their items may point into them.
  for (std::vector<Group>* groups : {&values, &others}) {
    for (Group& g : *groups) {
      if (g.end - g.begin > 1) g.item = &g.merged;
    }
  }

  Outcome written = Write(db, ctx, values, kValueTexts, true);
  Outcome other = Write(db, ctx, others, kOtherTexts, false);

  // Only committed values are remembered and announced.
  for (const Group* g : written.committed) {
    for (std::uint32_t i = g->begin; i < g->end; ++i) {
      const BatchUpdateCache& e = due[taken[i]].entry;
      TagValCache[e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID] = e.Value;
    }
    if (mq == nullptr) continue;
    const BatchUpdateCache& e = *g->first;
    std::string text;
    try {
      text = json::Marshal(*g->item);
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
  std::lock_guard lock(Lock);
  bytes_ -= due_bytes;
  for (const Outcome* o : {&written, &other}) {
    for (Group* g : o->held) {
      if (g->end - g->begin == 1) {
        Queued& q = due[taken[g->begin]];
        q.may_be_written = q.may_be_written || o->may_be_written;
        if (q.entry.Item.size() == 1) {
          HoldLocked(std::move(q));
          continue;
        }
      }
      // Each field's value goes back with the entry it came from, the last
      // one of the record that has it.
      json::Value& item = *g->item;
      for (auto it = item.begin(); it != item.end(); ++it) {
        std::uint32_t from = g->end - 1;
        while (from > g->begin && !due[taken[from]].entry.Item.contains(it.key())) --from;
        const Queued& source = due[taken[from]];
        const BatchUpdateCache& e = source.entry;
        Queued one{BatchUpdateCache{e.ProjectID, e.TableID, e.DataID, e.Time, e.TagID, e.Value, json::Value::object()},
                   source.seq, 0, source.may_be_written || o->may_be_written};
        one.entry.Item[it.key()] = std::move(it.value());
        one.bytes = EntryBytes(one.entry);
        HoldLocked(std::move(one));
      }
      // What the group took goes as its values are held, so they are never
      // in memory twice.
      g->merged = json::Value();
      for (std::uint32_t i = g->begin; i < g->end; ++i) due[taken[i]].entry = BatchUpdateCache{};
    }
  }
  in_run_ = nullptr;  // held now, counted once
  handed = true;
  if (!held_.empty() && !held_said_) {
    logger::Default()
        .WithField("detail", written.held.empty() ? other.cause : written.cause)
        .Warnf("%d 个设备记录字段的更新等待数据库", static_cast<long long>(held_.size()));
  } else if (held_.empty() && held_said_) {
    logger::Infof("%s", "等待数据库的设备记录更新已写入");
  }
  held_said_ = !held_.empty();
}

}  // namespace app::api
