// The entry of flow triggering: for one event on one table record, every
// table-event flow of the project that listens to that event on that table
// is checked, its condition evaluated and, when it holds, started on the
// flow engine. One flow never stops the others: a refused or failing flow is
// logged with its id (log field "flow") and the next one is tried.
//
// Threads: runs on the caller's task; two calls for one record change may
// run at once, each with its own `data` (the old record is only read). The
// caller must not touch `data` while the call runs.
#pragma once

#include <string>

#include "service/context/context.h"
#include "service/flow/clients.h"
#include "service/flow/flow_start.h"
#include "service/json/value.h"

namespace service::flow {

// The flow event type of a record event word ("工作表记录修改" → "更新记录时"),
// "" for a word that is not known.
std::string ModifyTypeOf(const std::string& word);

// `data` is the record with its event word under "extFlowType" (missing or
// no text: nothing happens). The word is rewritten into its short form where
// there is one ("表记录修改"). Each flow is evaluated on its own copy of the
// record as it came, so what one flow's evaluation adds is never seen by the
// next; what the flows leave (their "_isValid|<flow id>" marks of a first
// delete pass, the start data's added keys) is merged back into `data`.
//
// Throws only when the call cannot proceed: "获取表流程失败: %w" (the flows
// lookup), the JSON encoder's error (the record). A flow record that cannot
// be read is logged at error level and skipped.
void TriggerTableEventFlows(const context::Context& ctx, redisdb::Client* redisClient,
                            interfaces::DataAquisitionClient* dataClient, const apiclient::Client& client,
                            const std::string& projectId, const std::string& tableId,
                            const TriggerType& triggerType, json::Value& data, const json::Value* oldInfoRaw,
                            const std::string& operateType, const std::string& userID);

}  // namespace service::flow
