// What the flow trigger's tests share: the flow records they list, and the
// flow engine's run path.
#pragma once

#include <string>

#include "service/json/value.h"

namespace tests::flow {

inline constexpr const char* kRun = "/engine.EngineService/Run";

// A published table-event flow of `table` listening to updates; `settings`
// overrides or adds to its settings.
inline service::json::Value FlowRecord(const std::string& id, const std::string& table,
                                       service::json::Value settings = service::json::Value::object()) {
  using service::json::Value;
  Value s = {{"table", {{"id", table}, {"name", table}}}, {"eventType", "更新记录时"}, {"query", Value::object()}};
  for (auto it = settings.begin(); it != settings.end(); ++it) s[it.key()] = it.value();
  return {{"id", id}, {"type", "表事件"}, {"status", "published"}, {"settings", s},
          {"publishFlow", Value::array({{{"node", id}}})}};
}

}  // namespace tests::flow
