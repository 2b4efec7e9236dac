/*
 * Flattens the two parts of a query's selection into one list, whole tables first.
 */
#include "internal/app/model/model/filter_setting.h"

#include <utility>

namespace app::model::model {

// Tables A and B plus a setting of C with records 1 and 2 append {A, all}, {B, all} and {C, [1,
// 2]}; entries already in the list stay in front.
void AnalyzeFilterDataSetting(const std::vector<service::entitys::GeneralTable>& tableSetting,
                              const std::vector<service::entitys::DataSetting>& tableDataSetting,
                              std::vector<entity::FilterTableAndData>& tableAndDataList) {
  for (const auto& table : tableSetting) {
    tableAndDataList.push_back(entity::FilterTableAndData{table.ID, {}, true});
  }
  for (const auto& setting : tableDataSetting) {
    if (setting.SelectRecord.empty()) continue;
    entity::FilterTableAndData entry{setting.Table.ID, {}, false};
    for (const auto& record : setting.SelectRecord) entry.Data.push_back(record.ID);
    tableAndDataList.push_back(std::move(entry));
  }
}

}  // namespace app::model::model
