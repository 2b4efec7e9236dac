#include "internal/app/model/model/filter_ids.h"

#include <exception>
#include <stdexcept>

#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/redisdb/client.h"

namespace app::model::model {

namespace json = service::json;

json::Value GetLogin(const service::context::Context& ctx, service::redisdb::Client& redis,
                     const std::string& projectID, const std::string& userID) {
  std::string text;
  try {
    text = redis.HGet(ctx, projectID + ":loginInfo", userID);
  } catch (const std::exception& e) {
    if (service::redisdb::IsNil(e)) return json::Value::object();
    throw std::runtime_error(service::fmtx::Sprintf("查询内存数据库错误,%s", std::string(e.what())));
  }
  json::Value out;
  try {
    json::Unmarshal(text, out);
  } catch (const std::exception& e) {
    throw std::runtime_error(service::fmtx::Sprintf("解析内存数据库数据错误,%s", std::string(e.what())));
  }
  if (out.is_null()) return json::Value::object();
  if (!out.is_object()) {
    throw std::runtime_error(service::fmtx::Sprintf(
        "解析内存数据库数据错误,%s",
        std::string("json: cannot unmarshal ") + out.type_name() + " into an object"));
  }
  return out;
}

std::vector<entity::FilterTableAndData> GetFilterIDs(const service::context::Context& ctx,
                                                     service::redisdb::Client& redis, const std::string& dbName,
                                                     const std::string& userID) {
  std::vector<entity::FilterTableAndData> list;
  const json::Value login = GetLogin(ctx, redis, dbName, userID);
  auto it = login.find("nodeInUser");
  if (it == login.end()) return list;
  json::Unmarshal(json::Marshal(*it), list);
  return list;
}

}  // namespace app::model::model
