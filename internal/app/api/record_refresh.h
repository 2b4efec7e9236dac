// The record refresh: record fields that follow live values, computed
// fields and communication times, queued by the handlers and written to SQL
// by a job the scheduler runs once a second.
//
// Threads: Append from any handler task; Run from the scheduler's task, one
// run at a time (the scheduler skips a run while the previous one is busy).
// The queue's lock is held only to append and to split the queue.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/json/value.h"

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
  void Append(BatchUpdateCache entry);
  // One run at Unix second `now`: writes the due entries and announces the
  // written values on "tabledata/<project>/<table>/<record>".
  void CheckFreshTimeout(service::gormdb::Client& db, service::mq::MQ& mq, std::int64_t now);
  std::size_t Pending();

 private:
  std::mutex run_;  // one run at a time, whoever calls
  std::mutex Lock;
  std::vector<BatchUpdateCache> UpdateQueue;
  // The last committed value per "project|table|record|tag"; only the job's
  // runs, one at a time, read and write it.
  std::map<std::string, service::json::Value> TagValCache;
};

}  // namespace app::api
