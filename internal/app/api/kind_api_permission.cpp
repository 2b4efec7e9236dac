/*
 * Turns messages about calls beyond a user's permissions into table rows, and keeps rows that
 * could not be saved until the database answers again. handlerPermission decodes the message at
 * once and queues the save with calls_; the queued step takes the project's lease, then saves the
 * record or appends it to the held ones. That step and retryPermissionRecords both drain a project
 * through SaveHeld, oldest first. The lease's weight has to follow its deque on each of these
 * paths.
 */
#include "internal/app/api/kind_api_permission.h"

#include <chrono>
#include <exception>
#include <map>
#include <utility>

#include "internal/app/api/call_lanes.h"
#include "internal/app/api/held_writes.h"
#include "internal/app/api/kind_filters.h"
#include "internal/app/api/websocket_service.h"
#include "service/context/context.h"
#include "service/gormdb/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/mq/object_id.h"

namespace app::api {

namespace entitys = service::entitys;
namespace json = service::json;
namespace logger = service::logger;

std::optional<entitys::APIPermission> APIPermissionRecord(int l, const std::vector<std::string>& topicNameList,
                                                          const std::string& payload) {
  // Runs before the decoding, as handlerPermission reads topicNameList[1] on the strength of a
  // returned record.
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return std::nullopt;
  std::map<std::string, json::Value> object;
  try {
    json::Unmarshal(payload, object);
  } catch (const std::exception& e) {
    logger::Errorf("接收的数据解序列化为对象失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  // The senders give the user either as its id or as a user object.
  if (auto user = object.find("user"); user != object.end() && user->second.is_string()) {
    json::Value form = json::Value::object();
    // So "user":"u1" becomes "user":{"id":"u1"}, and the schema below has one shape to decode.
    form["id"] = std::move(user->second);
    user->second = std::move(form);
  }
  std::string text;
  try {
    text = json::Marshal(object);
  } catch (const std::exception& e) {
    logger::Errorf("序列化处理后的越权对象失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  entitys::APIPermissionSchema schema;
  try {
    json::Unmarshal(text, schema);
  } catch (const std::exception& e) {
    logger::Errorf("接收的数据解序列化为越权结构体失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  entitys::APIPermission record;
  try {
    record = schema.ToEntity();
  } catch (const std::exception& e) {
    logger::Errorf("接收的数据转换为接口越权实体失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  record.Time.reset();
  // An empty primary key would let one such row be kept per project.
  if (record.ID.empty()) record.ID = service::mq::NewObjectIdHex();
  return record;
}

namespace {

using HeldLease = HeldWrites<HeldPermissions>::Lease;

// The same sum is added when a record is held and subtracted when it leaves, so it may depend only
// on what stays unchanged in between.
std::size_t RecordBytes(const entitys::APIPermission& r) {
  std::size_t n = sizeof(r) + r.ID.size() + r.UserID.size();
  for (const entitys::OptString* text : {&r.RemoteAddr, &r.Url, &r.Method, &r.Content}) {
    if (*text) n += (*text)->size();
  }
  return n;
}

// Saves the project's held records, oldest first; one the server refuses is
// dropped. False when the database could not be reached: that record and
// those behind it stay held.
bool SaveHeld(service::gormdb::Client& db, const std::string& project, HeldLease& lease) {
  std::deque<entitys::APIPermission>& records = lease->Records;
  std::size_t bytes = lease.Bytes();
  while (!records.empty()) {
    const entitys::APIPermission& r = records.front();
    try {
      db.Save(CallContext().Ctx, project, r.TableName(), r);
    } catch (const std::exception& e) {
      logger::Errorf("项目 %s api越权调用记录保存失败:%s", project, std::string(e.what()));
      if (Unreachable(e)) {
        // Records ahead of this one are gone already, so the weight is brought down to what
        // remains.
        lease.Weigh(bytes);
        return false;
      }
    }
    // Taken before the pop, which destroys what r refers to. A refused record comes here too,
    // after its log line, and is removed like a saved one.
    bytes -= RecordBytes(r);
    records.pop_front();
  }
  lease.Weigh(0);
  return true;
}

}  // namespace

void WebsocketService::handlerPermission(int l, const std::vector<std::string>& topicNameList,
                                         const std::string& payload) {
  std::optional<entitys::APIPermission> record = APIPermissionRecord(l, topicNameList, payload);
  if (!record) return;
  const std::string project = topicNameList[1];
  // SQL: off the handler task, in arrival order, within a deadline.
  calls_->Run(project, "apipermission", payload.size(), [this, project, r = std::move(*record)]() mutable {
    // A record that waits keeps the time it would have been saved at.
    const auto tried = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    HeldLease lease = held_permissions_->Acquire(project);
    // Read before the push below, after which the queue is never empty. It is false for a record
    // that has just failed itself, so that one is not retried at once.
    const bool behind = !lease->Records.empty();
    if (!behind) {
      try {
        DB.Save(CallContext().Ctx, project, r.TableName(), r);
        return;
      } catch (const std::exception& e) {
        logger::Errorf("项目 %s api越权调用记录保存失败:%s", project, std::string(e.what()));
        if (!Unreachable(e)) return;
      }
    }
    r.Time = entitys::ZonedTime::Local(tried);
    // A total that Weigh turns down drops the new record; those held before it stay queued.
    if (!lease.Weigh(lease.Bytes() + RecordBytes(r))) return;
    lease->Records.push_back(std::move(r));
    if (behind) SaveHeld(DB, project, lease);
  });
}

void WebsocketService::retryPermissionRecords() {
  for (const std::string& project : held_permissions_->Keys()) {
    HeldLease lease = held_permissions_->TryAcquire(project);
    // A project whose lease is not obtained is skipped, while an unreachable database ends the
    // whole pass, since the other projects are saved through the same DB.
    if (lease && !SaveHeld(DB, project, lease)) return;
  }
}

}  // namespace app::api
