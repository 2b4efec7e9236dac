// The record refresh: record fields that follow live values, computed
// fields and communication times, queued by the handlers and written to SQL
// by a job the scheduler runs once a second.
//
// While the database cannot be reached, the values of the failed runs are
// held, one per project, table, record and field (the later value wins), and
// go with the next run. The queue, what is held and what a run has taken are
// bounded by bytes together, weighed as the allocator gives them out: an
// entry beyond the budget is dropped, counted and warned about once a
// second, and counts as not written at the stop.
//
// Threads: Append from any handler task; Run from the scheduler's task, one
// run at a time (the scheduler skips a run while the previous one is busy).
// The queue's lock is held only to append, to split the queue and to hold
// the values of a failed run. A run moves values out of what it took, never
// their keys, which is all a count reads, and changes it otherwise only
// under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "service/context/context.h"
#include "service/json/value.h"
#include "service/logger/drop_count.h"

namespace service::gormdb {
class Client;
}
namespace service::mq {
class MQ;
}

namespace app::api {

// One queued record write.
struct BatchUpdateCache {
  std::string ProjectID;
  std::string TableID;
  std::string DataID;
  std::int64_t Time = 0;  // Unix second from which the entry is due
  std::string TagID;      // empty: a computed field or communication time
  service::json::Value Value;
  service::json::Value Item = service::json::Value::object();  // field key -> value
};

class RecordRefresh {
 public:
  explicit RecordRefresh(std::size_t budget_bytes = 64u << 20);
  void Append(BatchUpdateCache entry);
  // One run at Unix second `now`: writes the due entries and what failed
  // runs hold, and announces the written values on
  // "tabledata/<project>/<table>/<record>".
  // Its writes end with `parent` (the stop cuts a run short).
  void CheckFreshTimeout(service::gormdb::Client& db, service::mq::MQ& mq, std::int64_t now,
                         const service::context::Context& parent = service::context::Background());
  // For the stop, once the queue is closed: writes every entry, due or not,
  // and what failed runs hold, without announcing them, under `parent`.
  // Returns what could not be written.
  std::size_t Flush(service::gormdb::Client& db,
                    const service::context::Context& parent = service::context::Background());
  // The values not written yet, one a record field (a later value of a
  // field replaces the earlier): those certainly not written (queued, or
  // held after a run that never reached the server) and those not known
  // (held after a COMMIT cut on the server, or taken by a run in progress);
  // and the values dropped past the budget, never written, one a field of
  // each dropped entry.
  struct Left {
    std::size_t lost = 0;
    std::size_t unknown = 0;
    std::size_t dropped = 0;
  };
  Left Count();
  std::size_t Pending() {
    const Left left = Count();
    return left.lost + left.unknown;
  }
  std::size_t MayBeWritten() { return Count().unknown; }
  std::uint64_t Dropped() const { return dropped_.Total(); }
  // What the queue and the held values weigh against the budget.
  std::size_t Bytes() {
    std::lock_guard lock(Lock);
    return bytes_;
  }

  // An entry with its place in the order of appending and its weight.
  struct Queued {
    BatchUpdateCache entry;
    std::uint64_t seq = 0;
    std::size_t bytes = 0;
    bool may_be_written = false;  // a COMMIT of it was cut on the server
  };

 private:
  // A run over the entries due at `now`; mq null: none announced.
  void Run(service::gormdb::Client& db, service::mq::MQ* mq, std::int64_t now,
           const service::context::Context& parent);
  // Holds a value of a failed run unless a later one of its field is held.
  void HoldLocked(Queued q);
  void DropLocked(const BatchUpdateCache& e);

  const std::size_t budget_;
  std::mutex run_;  // one run at a time, whoever calls
  std::mutex Lock;
  std::vector<Queued> UpdateQueue;
  // Project, table, record, field -> the value a failed run could not write
  // (its Item holds that field alone).
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Queued> held_;
  bool held_said_ = false;  // the line that entries wait for the database went out
  std::size_t bytes_ = 0;  // of UpdateQueue, held_ and in_run_
  // The entries a run in progress took (their keys stay while it runs).
  const std::vector<Queued>* in_run_ = nullptr;
  std::uint64_t next_seq_ = 0;
  service::logger::DropCount dropped_{"记录刷新的待写入值已满,已丢弃 %d 条(共 %d 条)"};
  std::size_t dropped_fields_ = 0;  // of the dropped entries
  // The last committed value per "project|table|record|tag"; only the job's
  // runs, one at a time, read and write it.
  std::map<std::string, service::json::Value> TagValCache;
};

}  // namespace app::api
