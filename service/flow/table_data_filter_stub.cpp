// PLACEHOLDER, dropped at merge (see table_data_filter_stub.h).
#include "service/flow/table_data_filter_stub.h"

#include "service/util/timex/format.h"
#include "service/util/timex/timex.h"

namespace service::flow {

void FormatTableDataFilter(const context::Context&, json::Value& query, const ColumnTypes& cols,
                           const std::string&) {
  if (!query.is_object()) return;
  auto filter = query.find("filter");
  if (filter == query.end() || !filter->is_object()) return;
  const util::timex::Civil now = util::timex::ToCivil(util::timex::SystemClock()());
  // The calendar fields of now with the clock fields set to zero give local midnight, the start of
  // the range.
  const util::timex::Time today = util::timex::Date(now.Year, now.Month, now.Day, 0, 0, 0);
  for (auto it = filter->begin(); it != filter->end(); ++it) {
    auto col = cols.find(it.key());
    // Columns that are unknown or have an empty Format are passed over, and so is a value that is
    // not exactly this text, such as an operator object. Assigning through the iterator replaces
    // the value and keeps the key, so the loop can go on.
    if (col == cols.end() || col->second.Format.empty() || *it != "今天") continue;
    *it = json::Value{{"$gte", util::timex::FormatLayout(today, "2006-01-02 15:04:05")},
                      {"$lt", util::timex::FormatLayout(util::timex::AddSeconds(today, 86400), "2006-01-02 15:04:05")}};
  }
}

}  // namespace service::flow
