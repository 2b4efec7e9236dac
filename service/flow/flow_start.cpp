/*
 * Checks whether a flow may run now, builds the parameters for a run and hands them to the API
 * client. Refusals and failures leave as exceptions with texts. CheckFlow is not called by
 * StartTableEventFlow, so a caller that wants the state and time window respected has to call it
 * first. An expired flow is also marked invalid in storage while being refused.
 */
#include "service/flow/flow_start.h"

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "service/errors/errors.h"
#include "service/flow/uu_time.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "service/util/timex/format.h"
#include "service/util/timex/layout.h"

namespace service::flow {

namespace {

using util::timex::Time;

// An unset flag counts as false.
bool set(const entitys::OptBool& v) { return v.value_or(false); }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Throws Errorf(format, id, <the exception being handled>).
[[noreturn]] void wrapCurrent(std::string_view format, const std::string& id) {
  errors::Throw(errors::Errorf(format, id, errors::CurrentError()));
}

// Rounds down, so times before 1970 move to the earlier second instead of towards zero.
std::int64_t unixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// A window bound in whole seconds; parse failures are wrapped with format.
std::int64_t boundSeconds(const std::string& text, std::string_view format, const std::string& id) {
  try {
    const auto layout = util::timex::FormatTimeFormat(text);
    return unixSeconds(util::timex::ConvertStringToTime(layout, text, util::timex::Location::Local()));
  } catch (const std::exception&) {
    wrapCurrent(format, id);
  }
}

}  // namespace

void CheckFlow(const context::Context& ctx, interfaces::DataAquisitionClient* dataClient,
               const std::string& projectID, const FlowSchema& flowInfo, const util::timex::Clock& clock) {
  const std::string& id = flowInfo.ID;
  // The first failing check sets the text, and the time window is looked at after all state checks
  // have passed.
  if (id.empty()) fail("流程id为空");
  if (!flowInfo.Settings.is_object() || flowInfo.Settings.empty()) fail("流程 " + id + " 配置不存在");
  if (flowInfo.Status != "published" && set(flowInfo.HasNoPublish)) fail("流程 " + id + " 未发版");
  if (set(flowInfo.Invalid)) fail("流程 " + id + " 已经失效");
  if (set(flowInfo.Disable)) fail("流程 " + id + " 已经被禁用");
  if (flowInfo.PublishFlow.empty()) fail("流程 " + id + " 未发布");
  if (set(flowInfo.IsDelete)) fail("流程 " + id + " 已经被回收");
  const std::int64_t now = unixSeconds(clock());
  if (!flowInfo.StartTime.empty()) {
    const std::int64_t start = boundSeconds(flowInfo.StartTime, "流程 %s 开始时间范围字段值格式错误: %w", id);
    // The start bound is inclusive: a flow starting at second 100 may run at 100 but not at 99.
    if (now < start) fail("流程 " + id + " 的定时任务开始时间未到,不执行");
  }
  if (!flowInfo.EndTime.empty()) {
    const std::int64_t end = boundSeconds(flowInfo.EndTime, "流程 %s 时间范围字段值格式错误: %w", id);
    // The end bound is exclusive: with end 200 the flow is refused from second 200 on. The invalid
    // flag is written first, and if that fails its error replaces the refusal text.
    if (end <= now) {
      if (dataClient == nullptr) fail("失效流程 " + id + " 更新失败: no data client");
      nlohmann::json reply = nlohmann::json::object();
      try {
        dataClient->Update(ctx, "flow", projectID, id, {{"invalid", true}}, &reply);
      } catch (const std::exception&) {
        wrapCurrent("失效流程 %s 更新失败: %w", id);
      }
      fail("流程 " + id + " 的结束时间已到,不执行");
    }
  }
}

std::string StartTimestamp(std::int64_t n, const util::timex::Location& loc) {
  std::int64_t seconds = n / 1000000000;
  std::int64_t nanos = n % 1000000000;
  // Division truncates towards zero, so a negative remainder borrows a second: n = -1 gives second
  // -1 and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  const Time t{std::chrono::seconds(seconds)};
  std::string out = util::timex::FormatLayout(t, "2006-01-02T15:04:05", loc);
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    // Padding to nine digits keeps the place value and trailing zeros are cut: 5000000 becomes
    // "005000000" and is printed as ".005".
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  // The zone is printed apart because the fraction belongs between the seconds and the offset.
  return out + util::timex::FormatLayout(t, "Z07:00", loc);
}

RunParams GetParams(const std::string& projectID, const std::string& userId, const FlowSchema& flowInfo,
                    const TriggerType& triggerType, const std::string& flowType, json::Value& data) {
  // An empty list is sent as []; CheckFlow has refused it on the trigger's road.
  if (flowInfo.PublishFlow.IsNull()) fail("流程配置为空");
  RunParams out;
  try {
    out.FlowConfig = json::Marshal(flowInfo.PublishFlow);
  } catch (const std::exception&) {
    errors::Throw(errors::Errorf("流程配置序列化错误: %w", errors::CurrentError()));
  }
  const std::string startTimestamp = StartTimestamp(uu_time::GetTime());
  // Written before data is copied into the variables below, so the run receives both keys; the
  // caller's map keeps them too.
  data["__triggerType__"] = triggerType;
  data["__user__"] = userId;
  out.Variables = {{"#project", projectID},
                   {"#startTimestamp", startTimestamp},
                   {"__notSaveJobLog__", set(flowInfo.NotSaveLog)},
                   {flowInfo.ID, data}};
  out.Element = json::Marshal(Element{flowInfo.ID, flowType, flowInfo.Settings});
  return out;
}

void StartTableEventFlow(const context::Context& ctx, const apiclient::Client& client,
                         const std::string& projectID, const std::string& userId, const FlowSchema& flowInfo,
                         const TriggerType& triggerType, const std::string& flowType, json::Value& data) {
  // Stays outside the try, so errors in building the parameters keep their own text and are not
  // reported as a failed trigger.
  RunParams params = GetParams(projectID, userId, flowInfo, triggerType, flowType, data);
  try {
    client.Run(ctx, projectID, params.FlowConfig, params.Element, params.Variables);
  } catch (const std::exception&) {
    errors::Throw(errors::Errorf("流程触发失败: %w", errors::CurrentError()));
  }
}

}  // namespace service::flow
