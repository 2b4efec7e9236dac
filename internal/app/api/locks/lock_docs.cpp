/*
 * Keeps, for each document, the sessions that view it and the one that may hold its lock, and
 * tells viewers the result of a change. Join, Lock, Unlock and the release edit the state in a
 * callback given to docLockStatMap.Change and send from inside it. The send methods find the
 * recipients' outboxes in userLockWsClientMap, so a session has to be added there before it joins,
 * or its first frame goes nowhere. The session methods touch that map alone and leave viewers and
 * locks as they are.
 */
#include "internal/app/api/locks/lock_docs.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/locks/lock_outbox.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "service/logger/logger.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

namespace {

bool Views(const entity::WebsocketDocLockStat& stat, const std::string& sessionId) {
  return std::find(stat.ViewSissionIds.begin(), stat.ViewSissionIds.end(), sessionId) != stat.ViewSissionIds.end();
}

}  // namespace

void DocLocks::AddSession(const std::string& sessionId, WebsocketSessionInfo info) {
  std::unique_lock lock(sessions_mu_);
  userLockWsClientMap[sessionId] = std::move(info);
}

// Moves the entry out and erases it under one exclusive lock, so of two calls for the same id only
// the first gets the info.
std::optional<WebsocketSessionInfo> DocLocks::TakeSession(const std::string& sessionId) {
  std::unique_lock lock(sessions_mu_);
  auto it = userLockWsClientMap.find(sessionId);
  if (it == userLockWsClientMap.end()) return std::nullopt;
  std::optional<WebsocketSessionInfo> out(std::move(it->second));
  userLockWsClientMap.erase(it);
  return out;
}

void DocLocks::SetDocId(const std::string& sessionId, const std::string& docId) {
  std::unique_lock lock(sessions_mu_);
  auto it = userLockWsClientMap.find(sessionId);
  // An unknown id is ignored rather than inserted, so a late call cannot bring back an entry that
  // TakeSession removed.
  if (it != userLockWsClientMap.end()) it->second.DocId = docId;
}

void DocLocks::Join(const std::string& project, const std::string& doc, const std::string& sessionId) {
  docLockStatMap.Change(project, doc, [&](std::optional<entity::WebsocketDocLockStat>& stat) {
    if (!stat) {
      stat.emplace();
      stat->DocId = doc;
      stat->ViewSissionIds = {sessionId};
    } else if (!Views(*stat, sessionId)) {
      // Appended only when absent: sendDocLockMessage offers one frame per id, so a duplicate
      // would get each state twice.
      stat->ViewSissionIds.push_back(sessionId);
    }
    sendSingleDocLockMessage(*stat, sessionId);
  });
}

std::string DocLocks::Lock(const std::string& project, const std::string& doc, const std::string& sessionId) {
  std::string refusal;
  docLockStatMap.Change(project, doc, [&](std::optional<entity::WebsocketDocLockStat>& stat) {
    // Only the document the session has open: a lock elsewhere would outlive
    // the session, whose end releases its current document only.
    if (!stat || !Views(*stat, sessionId)) {
      refusal = "未找到文档状态";
    } else if (stat->Lock) {
      // The holder gets this refusal too when it locks again.
      refusal = "文档已锁";
    } else {
      stat->Lock = true;
      stat->LockSissionId = sessionId;
      sendDocLockMessage(*stat);
    }
  });
  return refusal;
}

std::string DocLocks::Unlock(const std::string& project, const std::string& doc, const std::string& sessionId) {
  std::string refusal;
  docLockStatMap.Change(project, doc, [&](std::optional<entity::WebsocketDocLockStat>& stat) {
    if (!stat) {
      refusal = "未找到文档状态";
    } else if (!stat->Lock) {
      // Tested before the owner: an unlocked state has an empty LockSissionId, which would
      // otherwise be refused as another user's lock.
      refusal = "文档未锁";
    } else if (stat->LockSissionId != sessionId) {
      refusal = "不能解锁其他用户的锁";
    } else {
      stat->Lock = false;
      stat->LockSissionId.clear();
      sendDocLockMessage(*stat);
    }
  });
  return refusal;
}

void DocLocks::unlockDocByDocIdAndSessionId(const std::string& project, const std::string& doc,
                                            const std::string& sessionId) {
  bool found = true;
  docLockStatMap.Change(project, doc, [&](std::optional<entity::WebsocketDocLockStat>& stat) {
    if (!stat) {
      // Only noted here and thrown once Change has returned, so this exception does not pass
      // through the store.
      found = false;
      return;
    }
    // Removed before the broadcast, so the leaver is neither listed in the frame nor sent it.
    std::erase(stat->ViewSissionIds, sessionId);
    if (stat->Lock && stat->LockSissionId == sessionId) {
      stat->Lock = false;
      stat->LockSissionId.clear();
    }
    if (stat->ViewSissionIds.empty()) {
      stat.reset();  // whatever its lock
    } else {
      sendDocLockMessage(*stat);
    }
  });
  if (!found) throw std::runtime_error("未找到");
}

// Takes no lock itself: its callers hold sessions_mu_ shared, and a thread must not lock a
// std::shared_mutex it already holds. Viewers are listed by user in joining order: sessions s1 and
// s2 of u1 and s3 of u2 give ["u1","u2"].
std::shared_ptr<const std::string> DocLocks::StateFrameLocked(const entity::WebsocketDocLockStat& stat) const {
  json::Value viewUsers = json::Value::array();
  std::vector<std::string> seen;
  for (const std::string& id : stat.ViewSissionIds) {
    auto it = userLockWsClientMap.find(id);
    if (it == userLockWsClientMap.end() || it->second.UserId.empty()) continue;
    if (std::find(seen.begin(), seen.end(), it->second.UserId) != seen.end()) continue;
    seen.push_back(it->second.UserId);
    viewUsers.push_back(it->second.UserId);
  }
  json::Value lockUser = json::Value::object();
  // lockUser stays {} when nobody holds the lock or the holder has no entry in the map; in the
  // second case "lock" is still sent as true.
  if (auto it = userLockWsClientMap.find(stat.LockSissionId); !stat.LockSissionId.empty() && it != userLockWsClientMap.end()) {
    lockUser["userId"] = it->second.UserId;
    lockUser["sessionId"] = stat.LockSissionId;
  }
  json::Value data = json::Value::object();
  data["docId"] = stat.DocId;
  data["lock"] = stat.Lock;
  data["lockUser"] = std::move(lockUser);
  data["viewUsers"] = std::move(viewUsers);
  return std::make_shared<const std::string>(DataFrame(200, json::Marshal(data)));
}

void DocLocks::sendDocLockMessage(const entity::WebsocketDocLockStat& stat) {
  logger::Debugf("%+v", stat);
  std::shared_lock lock(sessions_mu_);
  // Built once and shared by pointer, so the text is not copied for each viewer.
  std::shared_ptr<const std::string> frame = StateFrameLocked(stat);
  for (const std::string& id : stat.ViewSissionIds) {
    auto it = userLockWsClientMap.find(id);
    if (it == userLockWsClientMap.end() || !it->second.WsClient) continue;
    it->second.WsClient->Offer({frame});
  }
}

void DocLocks::sendSingleDocLockMessage(const entity::WebsocketDocLockStat& stat, const std::string& sessionId) {
  std::shared_lock lock(sessions_mu_);
  auto it = userLockWsClientMap.find(sessionId);
  if (it == userLockWsClientMap.end() || !it->second.WsClient) return;
  it->second.WsClient->Offer({StateFrameLocked(stat)});
}

}  // namespace app::api
