// The document locks' records and their store: for each project, the state
// of every document that a lock session has open.
//
// Threads: one store is shared by every lock session. Its read/write lock
// guards both levels of the map; Get takes it for reading, Store, Delete and
// Change for writing. Change runs one document's whole test-and-set under
// the write lock, so two sessions' commands on one document never
// interleave. A state handed out is a copy: later changes do not alter it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"

namespace app::model::entity {

// The state of one document.
struct WebsocketDocLockStat {
  std::string DocId;
  bool Lock = false;
  std::string LockSissionId;                // the holder; empty while unlocked
  std::vector<std::string> ViewSissionIds;  // in the order they joined, each once

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WebsocketDocLockStat, DocId, "docId"),
                           JSON_FIELD(WebsocketDocLockStat, Lock, "lock"),
                           JSON_FIELD(WebsocketDocLockStat, LockSissionId, "lockSissionId"),
                           JSON_FIELD(WebsocketDocLockStat, ViewSissionIds, "viewSissionIds"));
  }
};

// One command of a lock session.
struct DocLockQueryWebsocket {
  std::string DocId;
  std::string Op;  // "query", "lock" or "unlock"

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DocLockQueryWebsocket, DocId, "docId"),
                           JSON_FIELD(DocLockQueryWebsocket, Op, "op"));
  }
};

class DocLockStatMap {
 public:
  // The document's state; throws std::runtime_error("未找到") when the
  // project or the document has none.
  WebsocketDocLockStat Get(const std::string& project, const std::string& doc) const;
  // Replaces the document's state (the project's map is made when missing).
  void Store(const std::string& project, const std::string& doc, WebsocketDocLockStat stat);
  // Removes the document's state; a project's map stays, possibly empty.
  void Delete(const std::string& project, const std::string& doc);

  // Runs change on the document's state (none when absent) under the write
  // lock and keeps what it leaves: a state is stored, none deletes. It must
  // not block nor call back into the store; it may hand frames on.
  using ChangeFn = std::function<void(std::optional<WebsocketDocLockStat>& state)>;
  void Change(const std::string& project, const std::string& doc, const ChangeFn& change);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::map<std::string, WebsocketDocLockStat>> data_;
};

}  // namespace app::model::entity
