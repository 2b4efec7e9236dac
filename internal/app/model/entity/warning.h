// The query of a "warning" subscription. The warnings themselves travel as
// plain JSON objects (the registry's value), since subscribers see them as
// the platform sent them.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/general.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace app::model::entity {

struct WarnQueryWebsocket {
  // Whole tables chosen (only "id" is read).
  std::vector<service::entitys::GeneralTable> TableSetting;
  // Records chosen per table (only "table.id" and the "id"s of "selectRecord").
  std::vector<service::entitys::DataSetting> TableDataSetting;
  std::vector<service::json::Value> DepartmentId;  // decoded, not used
  std::vector<std::string> Level;                  // empty: every level
  std::vector<std::string> Type;                   // empty: every type
  std::map<std::string, service::json::Value> DepartmentFilter;  // key -> list of ids; empty: no filter
  // "recovery", "noRecovery"; anything else: no recovery filter.
  std::string RecoveryStatus;

  static constexpr auto JsonFields() {
    using T = WarnQueryWebsocket;
    return std::make_tuple(JSON_FIELD(T, TableSetting, "tableSetting"),
                           JSON_FIELD(T, TableDataSetting, "tableDataSetting"),
                           JSON_FIELD(T, DepartmentId, "departmentId"), JSON_FIELD(T, Level, "level"),
                           JSON_FIELD(T, Type, "type"), JSON_FIELD(T, DepartmentFilter, "departmentFilter"),
                           JSON_FIELD(T, RecoveryStatus, "recoveryStatus"));
  }
};

}  // namespace app::model::entity
