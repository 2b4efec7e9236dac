/*
 * Runs a project's table-event flows for one change of one record. The event word in the record is
 * mapped to an event type, the flow list is narrowed to the flows set to that type and table, and
 * each match goes through check, evaluation and start in turn. Every flow that passes the check
 * gets a fresh decoding of the record, and what it leaves there is merged into the caller's data.
 * Failures in those steps are logged and the loop goes on, while a failed lookup or encoding ahead
 * of the loop ends the call.
 */
#include "service/flow/trigger.h"

#include <map>
#include <vector>

#include "service/cache/flow/flow.h"
#include "service/errors/errors.h"
#include "service/flow/ext_modify_data.h"
#include "service/json/json.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"

namespace service::flow {

namespace {

// Several words lead to one event type, so this map cannot simply be inverted;
// modifyTriggerShowMapping picks the one word to go back to.
const std::map<std::string, std::string, std::less<>>& modifyTypeMapping() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"表记录增加", "新增记录时"},   {"工作表记录增加", "新增记录时"}, {"表记录修改", "更新记录时"},
      {"工作表记录修改", "更新记录时"}, {"表记录删除", "删除记录时"},   {"工作表记录删除", "删除记录时"},
      {"新增或更新记录时", "添加或更新记录时"}};
  return m;
}

// Together with modifyTypeMapping this shortens a word in two steps: "工作表记录修改" gives "更新记录时",
// which gives "表记录修改". The type "添加或更新记录时" has no entry, so its word stays as it came.
const std::map<std::string, std::string, std::less<>>& modifyTriggerShowMapping() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"新增记录时", "表记录增加"}, {"更新记录时", "表记录修改"}, {"删除记录时", "表记录删除"}};
  return m;
}

// Tells the evaluation's expected ways of not running a flow from real errors, which decides the
// log level. errors::Is is used so that an outcome wrapped in another error can still be
// recognised.
bool isOutcome(const std::exception& e) {
  for (const TriggerOutcome* o : {&ErrExtModifyNotID, &ErrExtModifyNotRecord, &ErrExtModifyNotUpdateField,
                                  &ErrExtModifyDeleteTrigger, &ErrExtModifyNotRun}) {
    if (errors::Is(e, *o)) return true;
  }
  return false;
}

// What one flow's evaluation left in its copy goes back to the caller's map;
// its "_isValid|" mark also when the evaluation removed it.
void mergeBack(const json::Value& copy, const std::string& flowID, json::Value& data) {
  json::MapCopy(copy, data);
  const std::string mark = "_isValid|" + flowID;
  if (!copy.contains(mark)) data.erase(mark);
}

}  // namespace

std::string ModifyTypeOf(const std::string& word) {
  const auto& m = modifyTypeMapping();
  auto it = m.find(word);
  return it == m.end() ? std::string() : it->second;
}

void TriggerTableEventFlows(const context::Context& ctx, redisdb::Client* redisClient,
                            interfaces::DataAquisitionClient* dataClient, const apiclient::Client& client,
                            const std::string& projectId, const std::string& tableId,
                            const TriggerType& triggerType, json::Value& data, const json::Value* oldInfoRaw,
                            const std::string& operateType, const std::string& userID) {
  const context::Context logCtx = logger::NewTMContext(ctx, tableId, "执行流程");
  if (!data.is_object()) return;
  auto word = data.find("extFlowType");
  if (word == data.end() || !word->is_string()) return;
  const std::string modifyTypeAfterMapping = ModifyTypeOf(word->get<std::string>());
  const auto& back = modifyTriggerShowMapping();
  // This must come before the record is encoded into dataB, so that the flows see the short word
  // too.
  if (auto it = back.find(modifyTypeAfterMapping); it != back.end()) data["extFlowType"] = it->second;

  // Held until the function returns: flowInfoMap keeps plain pointers to the records in this list.
  std::shared_ptr<const cache::flow::Flows> flows;
  try {
    // Thrown inside the try so that a missing client is reported with the same prefix as a failed
    // lookup.
    if (dataClient == nullptr) throw std::invalid_argument("no data client");
    flows = cache::flow::GetByType(*dataClient, projectId, "表事件");
  } catch (const std::exception&) {
    errors::Throw(errors::Errorf("获取表流程失败: %w", errors::CurrentError()));
  }

  // An unreadable record is logged and skipped: one flow never stops the others.
  std::map<std::string, const FlowSchema*> flowInfoMap;
  // The typed copies serve for matching and evaluation, while CheckFlow is given the record as it
  // was in the list; flowInfoMap leads from one to the other by id.
  std::vector<entitys::FlowSchemaStruct> matching;
  for (const FlowSchema& f : *flows) {
    entitys::FlowSchemaStruct typed;
    try {
      json::CopyByJson(&typed, &f);
    } catch (const std::exception&) {
      logger::WithContext(logger::NewErrorContext(logger::NewFlowContext(logCtx, f.ID), errors::CurrentError()))
          .Errorf("执行表事件触发流程: 流程=%s. 表流程复制失败", f.ID);
      continue;
    }
    flowInfoMap[f.ID] = &f;
    if (typed.Settings.EventType == modifyTypeAfterMapping && typed.Settings.Table.ID == tableId) {
      matching.push_back(std::move(typed));
    }
  }

  const std::string variablesBytes = json::Marshal(json::Value{{"#project", projectId}});
  // Encoded once, outside any try: a record that cannot be encoded ends the call before a flow has
  // started.
  const std::string dataB = json::Marshal(data);
  logger::WithContext(logCtx).Debugf("执行表事件触发流程: 表=%s. 开始遍历流程列表", tableId);

  for (const entitys::FlowSchemaStruct& flow : matching) {
    const std::string& id = flow.ID;
    const context::Context flowCtx = logger::NewFlowContext(logCtx, id);
    try {
      // A refusal here is logged at debug level only. There is nothing to merge yet, as the flow's
      // copy of the record is made further down.
      CheckFlow(flowCtx, dataClient, projectId, *flowInfoMap.at(id));
    } catch (const std::exception&) {
      logger::WithContext(logger::NewErrorContext(flowCtx, errors::CurrentError()))
          .Debugf("执行表事件触发流程: 流程=%s. 检查流程", id);
      continue;
    }
    // The record as it came: an earlier flow's additions are not this flow's event.
    json::Value own;
    json::Unmarshal(dataB, own);
    ExtFlowSettings evaluated;
    try {
      evaluated = GetExtModifyData(flowCtx, redisClient, dataClient, projectId, userID, operateType, id,
                                   flow.Settings, variablesBytes, own, oldInfoRaw);
    } catch (const std::exception& e) {
      // Merged on this path as well, since the evaluation may have changed its copy before it
      // threw.
      mergeBack(own, id, data);
      const logger::Logger line = logger::WithContext(logger::NewErrorContext(flowCtx, errors::CurrentError()));
      if (isOutcome(e)) {
        line.Debugf("执行表事件触发流程: 流程=%s. 获取流程执行数据", id);
      } else {
        line.Errorf("执行表事件触发流程: 流程=%s. 获取流程执行数据错误", id);
      }
      continue;
    }
    // The engine gets the evaluated settings, not the stored ones. Besides them only the id and
    // the two flags below are filled in; other fields keep their defaults.
    FlowSchema start;
    try {
      json::CopyByJson(&start.Settings, &evaluated);
    } catch (const std::exception&) {
      mergeBack(own, id, data);
      logger::WithContext(logger::NewErrorContext(flowCtx, errors::CurrentError()))
          .Errorf("执行表事件触发流程: 流程=%s. setting序列化错误", id);
      continue;
    }
    start.ID = id;
    start.NotSaveLog = flow.NotSaveLog;
    start.PublishFlow = flow.PublishFlow;
    try {
      StartTableEventFlow(flowCtx, client, projectId, userID, start, triggerType, "worksheetRecord", own);
      logger::WithContext(flowCtx).Debugf("执行表事件触发流程: 流程=%s. 推进到下一阶段成功", id);
    } catch (const std::exception&) {
      // No continue here: a flow that failed to start reaches the same merge below as one that
      // started.
      logger::WithContext(logger::NewErrorContext(flowCtx, errors::CurrentError()))
          .Errorf("执行表事件触发流程: 流程=%s. 推进到下一阶段失败", id);
    }
    mergeBack(own, id, data);
  }
}

}  // namespace service::flow
