// The document locks of the "lock" kind: the state of every open document
// (docLockStatMap), the lock sessions (userLockWsClientMap), and the changes
// with the state frames they send.
//
// Threads: one DocLocks is shared by every lock session (the service owns
// it; sessions keep it alive). Each session's task adds, changes and removes
// only its own entry. Join, Lock, Unlock and the release test and change a
// document's state under the store's write lock and, inside it, hand the
// state frames to the recipients' outboxes (lock_outbox.h), which never
// blocks: every viewer gets a document's changes in the order they were
// made, and no change waits for a viewer's socket. Lock order: the store,
// then the session map, then an outbox; the session map is never held while
// the store is taken.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/app/model/entity/doc_lock.h"

namespace app::api {

class LockOutbox;

// One lock session.
struct WebsocketSessionInfo {
  std::string ProjectId;
  std::string UserId;
  std::string DocId;  // the document the session has open now
  std::shared_ptr<LockOutbox> WsClient;
};

class DocLocks {
 public:
  // ---- the session map
  void AddSession(const std::string& sessionId, WebsocketSessionInfo info);
  // Takes the session's entry out; none when it has none.
  std::optional<WebsocketSessionInfo> TakeSession(const std::string& sessionId);
  void SetDocId(const std::string& sessionId, const std::string& docId);

  // ---- changes (S is the session, D the document of project P)
  // Joins S to D (a new, unlocked state when D has none; nothing changes when
  // S views D already) and sends D's state to S alone.
  void Join(const std::string& project, const std::string& doc, const std::string& sessionId);
  // Takes D's lock for S and broadcasts the new state; S must have D open.
  // The refusal text ("未找到文档状态", "文档已锁"), or empty when done.
  std::string Lock(const std::string& project, const std::string& doc, const std::string& sessionId);
  // Releases S's lock of D and broadcasts the new state. The refusal text
  // ("未找到文档状态", "文档未锁", "不能解锁其他用户的锁"), or empty.
  std::string Unlock(const std::string& project, const std::string& doc, const std::string& sessionId);
  // Release: S leaves D's viewers and gives up its lock; the remaining
  // viewers get the state, or D's state goes with its last viewer. Throws
  // std::runtime_error("未找到") when D has no state.
  void unlockDocByDocIdAndSessionId(const std::string& project, const std::string& doc,
                                    const std::string& sessionId);

  // ---- frames (called inside a change, so they follow its order)
  // The state frame to every viewer of the state that has a session.
  void sendDocLockMessage(const app::model::entity::WebsocketDocLockStat& stat);
  // The state frame to that one session, when it has an entry.
  void sendSingleDocLockMessage(const app::model::entity::WebsocketDocLockStat& stat, const std::string& sessionId);

  // The document's state (for tests and inspection); throws "未找到".
  app::model::entity::WebsocketDocLockStat Get(const std::string& project, const std::string& doc) const {
    return docLockStatMap.Get(project, doc);
  }

 private:
  // {"code":200,"data":{"docId","lock","lockUser","viewUsers"}}; the caller
  // holds sessions_mu_.
  std::shared_ptr<const std::string> StateFrameLocked(const app::model::entity::WebsocketDocLockStat& stat) const;

  app::model::entity::DocLockStatMap docLockStatMap;
  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, WebsocketSessionInfo> userLockWsClientMap;
};

}  // namespace app::api
