// The trigger condition of a table-event flow and its start data: whether
// one flow starts for one record event, and what it starts with.
//
// Runs on the caller's task and takes no lock; two calls for one event may
// run at once, each with a record map of its own (the old record is only
// read).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/flow/ext_flow_settings.h"
#include "service/json/value.h"

namespace service::interfaces {
class DataAquisitionClient;
}
namespace service::redisdb {
class Client;
}

namespace service::flow {

// A flow that is not to start: thrown as one of the values below (copies of
// them), told apart with errors::Is.
class TriggerOutcome : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const TriggerOutcome ErrExtModifyNotID;           // "数据中无id"
extern const TriggerOutcome ErrExtModifyNotRecord;       // "未找到匹配记录"
extern const TriggerOutcome ErrExtModifyNotUpdateField;  // "无更新记录字段"
extern const TriggerOutcome ErrExtModifyDeleteTrigger;   // "删除记录包含_deleteTrigger"
extern const TriggerOutcome ErrExtModifyNotRun;          // "未匹配不执行"

// Tests the flow's condition against the record event and completes the
// start data. `settings` is the flow's (a copy is worked on); `data` is the
// record after the event plus its control keys ("id", "_table", "_title",
// "_deleteTrigger", "_isValid|<flow id>", "creator", "modifyUser"), changed
// in place into the start data (also when the call ends early: re-printed
// times, select titles, user names and the "_isValid|" mark may already
// stand in it); `oldInfoRaw` is the record before the event, or null.
//
// Returns the settings copy with the query evaluated and its filter
// normalised. Throws a TriggerOutcome when the flow is not to start, and a
// failure with the system's texts ("解析表字段失败: %w", "替换模板变量失败: %w",
// "查询表记录失败: %w", "表记录ID字段不存在", ...) otherwise. A `data` that is
// no object is refused with std::invalid_argument "记录数据不是对象".
ExtFlowSettings GetExtModifyData(const context::Context& ctx, redisdb::Client* redisClient,
                                 interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                                 const std::string& userID, const std::string& operateType,
                                 const std::string& flowID, ExtFlowSettings settings,
                                 std::string_view variablesBytes, json::Value& data,
                                 const json::Value* oldInfoRaw);

}  // namespace service::flow
