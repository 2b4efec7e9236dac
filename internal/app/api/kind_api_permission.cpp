#include "internal/app/api/kind_api_permission.h"

#include <exception>
#include <map>
#include <utility>

#include "internal/app/api/call_lanes.h"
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

void WebsocketService::handlerPermission(int l, const std::vector<std::string>& topicNameList,
                                         const std::string& payload) {
  std::optional<entitys::APIPermission> record = APIPermissionRecord(l, topicNameList, payload);
  if (!record) return;
  const std::string project = topicNameList[1];
  // SQL: off the handler task, in arrival order, within a deadline.
  calls_->Run(project, "apipermission", payload.size(), [this, project, r = std::move(*record)] {
    try {
      DB.Save(CallContext().Ctx, project, r.TableName(), r);
    } catch (const std::exception& e) {
      logger::Errorf("项目 %s api越权调用记录保存失败:%s", project, std::string(e.what()));
    }
  });
}

}  // namespace app::api
