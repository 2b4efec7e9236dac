// The selection of a subscription query as permission-shaped entries.
#pragma once

#include <vector>

#include "internal/app/model/entity/websocket.h"
#include "service/entitys/general.h"

namespace app::model::model {

// Appends one "all" entry per chosen table, then one entry per chosen table
// of records that lists at least one record (the ids as sent, of any JSON
// type). Entries are neither merged nor deduplicated. Cannot fail.
void AnalyzeFilterDataSetting(const std::vector<service::entitys::GeneralTable>& tableSetting,
                              const std::vector<service::entitys::DataSetting>& tableDataSetting,
                              std::vector<entity::FilterTableAndData>& tableAndDataList);

}  // namespace app::model::model
