/*
 * Reads users through the local store, Redis and the platform, and writes a platform answer back
 * into several Redis hashes. Get hands the layered read to ReadThrough and passes Set as the
 * write-back; Set strips the password fields and sends each write through writeLocked. GetLogin
 * stands apart: it reads its own hash and has neither local store nor platform behind it.
 */
#include "service/cache/user/user.h"

#include <exception>
#include <stdexcept>

#include "service/cache/read_through.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"

namespace service::cache::user {

namespace {

FlightStore<entitys::UserSchema>& userCache() {
  static FlightStore<entitys::UserSchema> s;
  return s;
}

// Writes the field id of hash under its lock field; a lock taken for a
// write that fails is removed again, so that a later Set can write.
void writeLocked(const context::Context& ctx, redisdb::Client& redis, const std::string& hash,
                 const std::string& id, const std::string& json, const char* lockError, const char* writeError) {
  // For project "p1" and kind "user" the hash is "p1:user" and its locks lie in "p1:user:lock",
  // one field per user id.
  const std::string lock = hash + ":lock";
  const bool fresh = Wrapped(lockError, [&] { return redis.HSetNX(ctx, lock, id, "0"); });
  // An existing lock means the field is left as it is, even if json now differs; this is no error.
  if (!fresh) return;
  try {
    const bool ok = Wrapped(writeError, [&] { return redis.HMSet(ctx, hash, {{id, json}}); });
    if (!ok) throw std::runtime_error("保存数据未成功");
  } catch (...) {
    // Caught separately so that a failed unlock is logged and the write's own error is still the
    // one rethrown below.
    try {
      redis.HDel(ctx, lock, {id});
    } catch (const std::exception& e) {
      logger::Errorf("user cache: the lock %s of %s stays after a failed write: %s", lock, id,
                     std::string(e.what()));
    }
    throw;
  }
}

}  // namespace

void Set(const context::Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& kind,
         const entitys::UserSchema& user, const std::string& id) {
  CheckKeyPart(project, false);
  // The fields are cleared on a copy, as the caller's user is const and keeps its values.
  entitys::UserSchema shared = user;
  for (auto* secret : {&shared.Password, &shared.PasswordSum, &shared.OldPassword, &shared.NewPassword,
                       &shared.Password2}) {
    secret->clear();
  }
  shared.OldPwdList = {};
  const std::string json = Wrapped("序列化数据错误, %v", [&] { return json::Marshal(shared); });
  // After a failure further down, this write and its lock stay. A later Set skips it and goes on
  // to the department and role hashes not yet written.
  writeLocked(ctx, redis, Key({project, kind}), id, json, "增加缓存锁错误, %v", "更新缓存数据错误, %v");
  for (const auto& dept : user.Department) {
    CheckKeyPart(dept.ID);
    writeLocked(ctx, redis, Key({project, dept.ID, "dept"}), id, json, "增加缓存数据锁错误, %v",
                "更新缓存表设备数据错误, %v");
  }
  for (const auto& role : user.Roles) {
    CheckKeyPart(role.ID);
    writeLocked(ctx, redis, Key({project, role.ID, "role"}), id, json, "增加缓存数据锁错误, %v",
                "更新缓存表设备数据错误, %v");
  }
}

std::shared_ptr<const entitys::UserSchema> Get(const context::Context& ctx, redisdb::Client& redis,
                                               interfaces::DataAquisitionClient& data, const std::string& project,
                                               const std::string& id) {
  return ReadThrough(userCache(), ctx, redis, data, project, id, "user", "user",
                     [&](const entitys::UserSchema& user, const std::string&) {
                       Set(ctx, redis, project, "user", user, id);
                     });
}

json::Value GetLogin(const context::Context& ctx, redisdb::Client& redis, const std::string& project,
                     const std::string& id) {
  CheckKeyPart(project, false);
  auto text = ReadField(ctx, redis, Key({project, "loginInfo"}), id);
  if (!text) return json::Value::object();
  json::Value out;
  Wrapped("解析内存数据库数据错误,%s", [&] { json::Unmarshal(*text, out); });
  // A stored JSON null is answered like a missing field; a list, text or number throws below.
  if (out.is_null()) return json::Value::object();
  if (!out.is_object()) {
    throw std::runtime_error(fmtx::Sprintf("解析内存数据库数据错误,%s",
                                           std::string("json: cannot unmarshal ") + out.type_name() +
                                               " into an object"));
  }
  return out;
}

}  // namespace service::cache::user
