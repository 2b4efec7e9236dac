/*
 * Holds the constant table that ties each subscription kind to its topic handler, its serving
 * coroutine, its queue capacity and its registry, and gives two ways to read it. Kinds exposes all
 * the rows in order, while FindKind picks the row for a requested name and hides those that have
 * no branch. Rows reach their registry through a function taking the service, because the table is
 * built at compile time, before a service exists.
 */
#include "internal/app/api/kinds/kinds.h"

namespace app::api {

namespace {

using WS = WebsocketService;
namespace entity = app::model::entity;

// Each member pointer given as template argument makes a separate plain function, whose address
// can be stored in a constexpr row. A capturing lambda could not be stored that way.
template <auto Member>
entity::ChannelMapBase* RegistryOf(WS& ws) {
  // Points into the service's own registry set, so the result must not outlive that set.
  return &(ws.Registries().*Member);
}
using R = WS::RegistrySet;

// In subscription order. The document-lock row has no topic (its changes
// are handed to the viewers as they are made: lock_docs.h);
// "warnConfirmHandleDetail" is a topic only.
constexpr Kind kKinds[] = {
    {.Name = "data",
     .SplitN = 4,
     .Handler = &WS::recDataHandle,
     .Branch = &ServeData,
     .Capacity = 2500,
     .Texts = DataTexts("数据订阅处理开始"),
     .Registry = &RegistryOf<&R::sendDataChannelMap>},
    {.Name = "warning",
     .SplitN = 4,
     .Handler = &WS::recWarnHandle,
     .Branch = &ServeWarning,
     .Capacity = 2500,
     .Texts = WarnTexts("报警订阅处理开始"),
     .Registry = &RegistryOf<&R::sendWarnChannelMap>},
    {.Name = "logs",
     .SplitN = 5,
     .Handler = &WS::recLogHandle,
     .Branch = &ServeLogs,
     .Capacity = 2500,
     .Texts = LogTexts("日志订阅处理开始"),
     .Registry = &RegistryOf<&R::sendLogChannelMap>},
    {.Name = "tabledata",
     .SplitN = 4,
     .Handler = &WS::recNodeHandle,
     .Branch = &ServeNodeData,
     .Capacity = 250,  // small: a client that stops reading loses changes after 250
     .Texts = NodeTexts("资产变更订阅处理开始"),
     .Registry = &RegistryOf<&R::sendNodeChannelMap>},
    {.Name = "systemvariable",
     .SplitN = 3,
     .Handler = &WS::recSystemVariableHandle,
     .Branch = &ServeSystemVariable,
     .TakesQuery = false,
     .UsesPermissions = false,
     .Capacity = 50,  // small: a client that stops reading loses changes after 50
     .Texts = NodeTexts("系统变量订阅处理开始"),
     .Registry = &RegistryOf<&R::sendSystemVariableChannelMap>},
    {.Name = "message",
     .SplitN = 3,
     .Handler = &WS::recMessageHandle,
     .Branch = &ServeMessage,
     .Capacity = 2500,
     .Texts = DataTexts("站内信订阅处理开始"),
     .Registry = &RegistryOf<&R::sendMessageChannelMap>},
    {.Name = "lock", .Branch = &ServeLock, .ReadsFrames = true},
    {.Name = "apipermission", .SplitN = 3, .Handler = &WS::handlerPermission},
    {.Name = "historycomputed",
     .SplitN = 3,
     .Handler = &WS::recHistoryComputedHandle,
     .Branch = &ServeHistoryComputed,
     .Capacity = 2500,
     .Texts = DataTexts("历史计算进度订阅处理开始"),
     .Registry = &RegistryOf<&R::sendHistoryComputedMap>},
    {.Name = "report",
     .SplitN = 3,
     .Handler = &WS::recReportHandle,
     .Branch = &ServeReport,
     .TakesQuery = false,
     .Capacity = 2500,
     .Texts = DataTexts("报表订阅处理开始"),
     .Registry = &RegistryOf<&R::sendReportMap>},
    {.Name = "computerecord",
     .SplitN = 4,
     .Handler = &WS::recComputeReocrdHandle,
     .Branch = &ServeComputeRecord,
     .Capacity = 2500,
     .Texts = DataTexts("计算型表定义进度订阅处理开始"),
     .Registry = &RegistryOf<&R::sendComputeRecordMap>},
    {.Name = "warnConfirmHandleDetail", .SplitN = 5, .Handler = &WS::recWarnConfirmHandleHandle},
};

}  // namespace

// A view of the static table: nothing is copied, and it stays valid for the whole run.
std::span<const Kind> Kinds() { return kKinds; }

// Scans the rows in order and returns a pointer into the table, which the caller must not free.
const Kind* FindKind(std::string_view kind) {
  for (const Kind& k : kKinds) {
    // Both tests matter: "logs" returns its row, while "apipermission" matches by name but has no
    // branch, so the scan goes on and ends in null.
    if (k.Name == kind && k.Branch != nullptr) return &k;
  }
  return nullptr;
}

}  // namespace app::api
