#include "internal/app/api/kinds/kind_api_permission.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <exception>
#include <map>
#include <utility>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/records/held_writes.h"
#include "internal/app/api/websocket_service.h"
#include "service/context/context.h"
#include "service/gormdb/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/mq/object_id.h"

namespace app::api {

namespace entitys = service::entitys;
namespace json = service::json;
namespace logger = service::logger;

std::optional<entitys::APIPermission> APIPermissionRecord(int l, const std::vector<std::string>& topicNameList,
                                                          const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return std::nullopt;
  std::map<std::string, json::Value> object;
  try {
    json::Unmarshal(payload, object);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("接收的数据解序列化为对象失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  // The senders give the user either as its id or as a user object.
  if (auto user = object.find("user"); user != object.end() && user->second.is_string()) {
    json::Value form = json::Value::object();
    form["id"] = std::move(user->second);
    user->second = std::move(form);
  }
  std::string text;
  try {
    text = json::Marshal(object);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("序列化处理后的越权对象失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  entitys::APIPermissionSchema schema;
  try {
    json::Unmarshal(text, schema);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("接收的数据解序列化为越权结构体失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  entitys::APIPermission record;
  try {
    record = schema.ToEntity();
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("接收的数据转换为接口越权实体失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  record.Time.reset();
  // An empty primary key would let one such row be kept per project.
  if (record.ID.empty()) record.ID = service::mq::NewObjectIdHex();
  return record;
}

bool PermissionBatches::Add(const std::string& project, entitys::APIPermission r,
                            const std::function<bool()>& schedule) {
  std::lock_guard lock(mu_);
  std::deque<entitys::APIPermission>& records = waiting_[project];
  records.push_back(std::move(r));
  ++size_;
  if (schedule()) return true;
  records.pop_back();
  --size_;
  if (records.empty()) waiting_.erase(project);
  return false;
}

std::deque<entitys::APIPermission> PermissionBatches::Take(const std::string& project) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(project);
  if (it == waiting_.end()) return {};
  std::deque<entitys::APIPermission> out;
  if (it->second.size() <= kBatch) {
    out.swap(it->second);
    waiting_.erase(it);
  } else {
    auto cut = it->second.begin() + static_cast<std::ptrdiff_t>(kBatch);
    out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(cut));
    it->second.erase(it->second.begin(), cut);
  }
  size_ -= out.size();
  return out;
}

std::size_t PermissionBatches::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::vector<std::string> PermissionBatches::Projects() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [project, records] : waiting_) out.push_back(project);
  return out;
}

bool PermissionBatches::TableMade(const std::string& project) const {
  std::lock_guard lock(mu_);
  return tables_.count(project) != 0;
}

void PermissionBatches::MarkTableMade(const std::string& project) {
  std::lock_guard lock(mu_);
  tables_.insert(project);
}

namespace {

using HeldLease = HeldWrites<HeldPermissions>::Lease;

std::size_t RecordBytes(const entitys::APIPermission& r) {
  std::size_t n = sizeof(r) + r.ID.size() + r.UserID.size();
  for (const entitys::OptString* text : {&r.RemoteAddr, &r.Url, &r.Method, &r.Content}) {
    if (*text) n += (*text)->size();
  }
  return n;
}

// A record the server refused. Any client can send such records at any
// rate: the line is folded, a project's apart from the others', and its
// outside texts bounded.
void LogSaveFailure(const std::string& project, const std::exception& e) {
  static logger::RepeatedLogs repeated(logger::Level::Error);
  repeated.Logf(project, "项目 %s api越权调用记录保存失败:%s", logger::Excerpt(project), logger::Excerpt(e.what()));
}

// A project's records wait for the database from the first save that could
// not reach it until one that gets them through: said once as it starts and
// once as it ends, not at each try.
void LogHeld(const std::string& project, std::size_t n, const std::string& cause) {
  logger::Default()
      .WithField("detail", cause)
      .Warnf("项目 %s 的 %d 条api越权调用记录等待数据库", logger::Excerpt(project), static_cast<long long>(n));
}
void LogHeldSaved(const std::string& project, std::size_t n) {
  logger::Infof("项目 %s 等待数据库的 %d 条api越权调用记录已保存", logger::Excerpt(project), static_cast<long long>(n));
}

// Saves records from the front, at most a batch to a statement; one the
// server refuses is dropped (a refused batch is saved again one record at a
// time, so only the refused ones go). False when the database could not be
// reached: that record and those behind it stay. `mayBeWritten` counts the
// first records that a save cut on the server may have written.
// The statement log reports every failed statement as an error, the insert
// that Save repairs too: the project's storage is made before its first
// save instead. A failure here is left to Save to repair or report.
void MakeTable(service::gormdb::Client& db, const std::string& project, PermissionBatches& batches) {
  if (batches.TableMade(project)) return;
  try {
    db.CreateDB(project);
    db.CreateTable(CallContext().Ctx, project, entitys::APIPermission{}.TableName(),
                   service::gormdb::ModelOf(entitys::APIPermission{}));
    batches.MarkTableMade(project);
  } catch (const std::exception&) {
  }
}

// `cause`, when given, takes the failure that left records unsaved.
bool SaveInOrder(service::gormdb::Client& db, const std::string& project, std::deque<entitys::APIPermission>& records,
                 std::size_t& mayBeWritten, PermissionBatches& batches, std::string* cause = nullptr) {
  const std::string table = entitys::APIPermission{}.TableName();
  if (!records.empty()) MakeTable(db, project, batches);
  const auto gone = [&](std::size_t n) {
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
    mayBeWritten -= std::min(mayBeWritten, n);
  };
  // True when the save of the first n could not reach the database.
  const auto unreachable = [&](const std::exception& e, std::size_t n) {
    if (!Unreachable(e)) return false;
    if (MayBeWritten(e)) mayBeWritten = std::max(mayBeWritten, n);
    if (cause != nullptr) *cause = logger::Excerpt(e.what());
    return true;
  };
  while (!records.empty()) {
    const std::size_t n = std::min(records.size(), PermissionBatches::kBatch);
    std::vector<entitys::APIPermission> batch(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      if (n == 1) {
        db.Save(CallContext().Ctx, project, table, batch.front());
      } else {
        db.Save(CallContext().Ctx, project, table, batch);
      }
      gone(n);
      continue;
    } catch (const std::exception& e) {
      if (n == 1 || Unreachable(e)) {
        if (unreachable(e, n)) return false;
        LogSaveFailure(project, e);
        gone(1);
        continue;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      try {
        db.Save(CallContext().Ctx, project, table, records.front());
      } catch (const std::exception& e) {
        if (unreachable(e, 1)) return false;
        LogSaveFailure(project, e);
      }
      gone(1);
    }
  }
  return true;
}

// The project's held records saved, oldest first. False when the database
// could not be reached: what is left stays held.
void CountHeld(HeldLease& lease) { lease.Count(lease->Records.size(), lease->MayBeWritten); }

bool SaveHeld(service::gormdb::Client& db, const std::string& project, HeldLease& lease, PermissionBatches& batches) {
  const std::size_t held = lease->Records.size();
  const bool all = SaveInOrder(db, project, lease->Records, lease->MayBeWritten, batches);
  if (held > 0 && lease->Records.empty()) LogHeldSaved(project, held);
  std::size_t bytes = 0;
  for (const entitys::APIPermission& r : lease->Records) bytes += RecordBytes(r);
  lease.Weigh(bytes);
  CountHeld(lease);
  return all;
}

}  // namespace

void WebsocketService::handlerPermission(int l, const std::vector<std::string>& topicNameList,
                                         const std::string& payload) {
  std::optional<entitys::APIPermission> record = APIPermissionRecord(l, topicNameList, payload);
  if (!record) return;
  const std::string project = topicNameList[1];
  // SQL: off the handler task, in arrival order, within a deadline. Each
  // record has its turn in the project's lane; the first turn takes along
  // what has come since.
  const bool taken = permissions_->Add(project, std::move(*record), [&] {
    // The records are counted where they wait, not the piece.
    return calls_->Run(project, "apipermission", payload.size(), [this, project] { savePermissions(project); },
                       false);
  });
  if (!taken) ++permissions_refused_;  // the lane is full: not written
}

void WebsocketService::savePermissions(const std::string& project) {
  // Records that wait keep the time they would have been saved at.
  const auto tried = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  HeldLease lease = held_permissions_->Acquire(project);
  std::deque<entitys::APIPermission> batch;
  lease.Adopt([&] {
    batch = permissions_->Take(project);
    return lease->Records.size() + batch.size();
  });
  if (batch.empty() && lease->Records.empty()) return;
  const bool behind = !lease->Records.empty();
  std::size_t mayBeWritten = 0;
  std::string cause;
  if (!behind && SaveInOrder(DB, project, batch, mayBeWritten, *permissions_, &cause)) return;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    entitys::APIPermission& r = batch[i];
    r.Time = entitys::ZonedTime::Local(tried);
    if (!lease.Weigh(lease.Bytes() + RecordBytes(r))) continue;
    if (i < mayBeWritten) ++lease->MayBeWritten;
    lease->Records.push_back(std::move(r));
  }
  if (behind) {
    SaveHeld(DB, project, lease, *permissions_);
  } else {
    CountHeld(lease);
    if (!lease->Records.empty()) LogHeld(project, lease->Records.size(), cause);
  }
}

void WebsocketService::retryPermissionRecords() {
  for (const std::string& project : held_permissions_->Keys()) {
    HeldLease lease = held_permissions_->TryAcquire(project);
    if (lease && !SaveHeld(DB, project, lease, *permissions_)) return;
  }
}

}  // namespace app::api
