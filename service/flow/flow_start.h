// Whether one table-event flow may run now, and its start on the platform's
// flow engine.
//
// Threads: no state is shared between calls (the start timestamp's counter
// aside, which is atomic); everything runs on the caller's task and blocks
// on the platform.
#pragma once

#include <cstdint>
#include <string>

#include "service/context/context.h"
#include "service/entitys/table.h"
#include "service/flow/clients.h"
#include "service/json/value.h"
#include "service/util/timex/timex.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace service::flow {

// What caused a flow run; it reaches the engine as "__triggerType__" in the
// flow's data. The websocket push service passes "service".
using TriggerType = std::string;

using entitys::FlowSchema;

// The element of a run request.
struct Element {
  std::string Id;
  std::string Type;
  json::Value Config;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = Element;
    return std::make_tuple(JSON_FIELD(T, Id, "id"), JSON_FIELD(T, Type, "type"), JSON_FIELD(T, Config, "_config"));
  }
};

// The state and time-window test of one flow: returns when it may run,
// otherwise throws an error saying why ("流程 %s 已经失效", ...). A flow whose
// end time has passed (whole seconds, `clock`'s now) is first marked invalid
// on the platform with an update {"invalid": true} of its "flow" record.
void CheckFlow(const context::Context& ctx, interfaces::DataAquisitionClient* dataClient,
               const std::string& projectID, const FlowSchema& flowInfo,
               const util::timex::Clock& clock = util::timex::SystemClock());

struct RunParams {
  std::string FlowConfig;  // the published definition as JSON
  std::string Element;     // the Element as JSON
  json::Value Variables;   // "#project", "#startTimestamp", "__notSaveJobLog__", <flow id>: data
};

// The run request of one flow. Adds "__triggerType__" and "__user__" to
// `data` (an object) and places a copy of it under the flow id in the
// variables. Throws "流程配置为空" when the flow has no published definition.
RunParams GetParams(const std::string& projectID, const std::string& userId, const FlowSchema& flowInfo,
                    const TriggerType& triggerType, const std::string& flowType, json::Value& data);

// GetParams, then the flow engine's Run. Throws GetParams' errors unchanged
// and "流程触发失败: %w" around Run's failure.
void StartTableEventFlow(const context::Context& ctx, const apiclient::Client& client,
                         const std::string& projectID, const std::string& userId, const FlowSchema& flowInfo,
                         const TriggerType& triggerType, const std::string& flowType, json::Value& data);

// The start timestamp text of n (nanoseconds since the epoch): RFC 3339 with
// up to nine fraction digits, trailing zeros dropped, in `loc`.
std::string StartTimestamp(std::int64_t n, const util::timex::Location& loc = util::timex::Location::Local());

}  // namespace service::flow
