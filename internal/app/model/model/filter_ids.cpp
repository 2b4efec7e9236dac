/*
 * Reads a user's login information and decodes the permission list in it into typed entries.
 */
#include "internal/app/model/model/filter_ids.h"

#include "service/cache/user/user.h"
#include "service/json/json.h"

namespace app::model::model {

namespace json = service::json;

std::vector<entity::FilterTableAndData> GetFilterIDs(const service::context::Context& ctx,
                                                     service::redisdb::Client& redis, const std::string& dbName,
                                                     const std::string& userID) {
  std::vector<entity::FilterTableAndData> list;
  const json::Value login = service::cache::user::GetLogin(ctx, redis, dbName, userID);
  auto it = login.find("nodeInUser");
  if (it == login.end()) return list;
  // Marshal turns the already parsed value back into text, which Unmarshal then decodes into the
  // list through the JsonFields of FilterTableAndData.
  json::Unmarshal(json::Marshal(*it), list);
  return list;
}

}  // namespace app::model::model
