/*
 * Finds the flows of one type: GetByType tries the local store and, on a miss, leads or joins a
 * flight whose fetch is getByType, which asks the platform, decodes the list and stores it.
 */
#include "service/cache/flow/flow.h"

#include "service/cache/cache.h"
#include "service/cache/flight.h"
#include "service/gormdb/schema.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"

namespace service::cache::flow {

namespace {

FlightStore<Flows>& flowTypeCache() {
  static FlightStore<Flows> s;
  return s;
}

}  // namespace

std::shared_ptr<const Flows> getByType(interfaces::DataAquisitionClient& data, const std::string& project,
                                       const std::string& flowType) {
  json::Value projection = json::Value::object();
  // Columns a and b would give {"a":1,"b":1}.
  for (const auto& column : gormdb::GetColumns(entitys::Flow{})) projection[column] = 1;
  const json::Value query = {{"filter", {{"type", flowType}}}, {"project", projection}};
  auto flows = std::make_shared<Flows>();
  std::size_t bytes = 0;
  Wrapped("查询接口错误,%s", [&] {
    json::Value result;
    data.Query(context::Background(), "flow", project, query, &result);
    // The text serves twice: it is decoded into the typed list and its size sets the weight, so
    // 1000 bytes of text count as 2000.
    const std::string text = json::Marshal(result);
    bytes = 2 * text.size();  // decoded, about twice its text
    json::Unmarshal(text, *flows);
  });
  // Reached only when query and decoding both succeeded, so a failure leaves no entry.
  flowTypeCache().store.Set(Key({project, flowType}), flows, bytes);
  return flows;
}

std::shared_ptr<const Flows> GetByType(interfaces::DataAquisitionClient& data, const std::string& project,
                                       const std::string& flowType) {
  return Wrapped("按类型查询流程错误,%s", [&] {
    // The bare "%s" adds no prefix of its own, as the Wrapped around it puts one on every error.
    return flowTypeCache().Get(context::Background(), Key({project, flowType}), "%s",
                               [&] { return getByType(data, project, flowType); });
  });
}

}  // namespace service::cache::flow
