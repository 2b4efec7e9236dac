// The flow filter time normaliser: before the flow trigger queries a table,
// relative times on the time keys of the flow's query filter ("今天",
// "now - 3d", "前7天", "2024-05-01T08:30:00") are rewritten in place into
// ranges {"$gte": start, "$lt": end} of "YYYY-MM-DD hh:mm:ss" texts or into
// one such text, in the local zone. Keys are never added or removed. No
// state; the filter belongs to the caller's one evaluation.
#pragma once

#include <concepts>
#include <string>

#include "service/context/context.h"
#include "service/json/value.h"
#include "service/util/formatx/filter_walk.h"
#include "service/util/timex/timex.h"

namespace service::flow {

using ColumnTypes = util::formatx::ColumnTypes;

// What one value becomes. Range has "$gte" and "$lt" (texts, both "" for an
// unknown unit), or no members; then Text replaces the value ("" for a form
// that yields nothing, the value itself when it cannot be rewritten).
struct FilterTime {
  json::Value Range = json::Value::object();
  std::string Text;
};

// Rewrites one value against `timeNowRaw`. Never fails: a count that is not
// a 64-bit integer is logged (through `ctx`, naming `flowID`) and leaves the
// value; a text of no form leaves it silently.
FilterTime FormatTableDataFilterTime(const std::string& value, util::timex::Time timeNowRaw,
                                     const context::Context& ctx, const std::string& flowID);

// Rewrites the text values on time keys of the filter object `filterM` (a
// column with a Format, else "time", "createTime", "modifyTime" or
// "createTime_default"), directly or as operands of an operator object, at the
// filter's level and two levels into "$or"/"$and". One clock reading per call.
void FormatTableDataFilterInMap(const context::Context& ctx, json::Value& filterM,
                                const ColumnTypes& excelColNameTypeExtMap, const std::string& flowID,
                                const util::timex::Clock& clock = util::timex::SystemClock());

// The same on the "filter" member of a flow's query, when that is an object.
void FormatTableDataFilter(const context::Context& ctx, json::Value& query,
                           const ColumnTypes& excelColNameTypeExtMap, const std::string& flowID,
                           const util::timex::Clock& clock = util::timex::SystemClock());

// The same for a flow's settings record; only its Query is read.
template <class Settings>
  requires requires(Settings& s) {
    { s.Query } -> std::same_as<json::Value&>;
  }
void FormatTableDataFilter(const context::Context& ctx, Settings& settings, const ColumnTypes& excelColNameTypeExtMap,
                           const std::string& flowID, const util::timex::Clock& clock = util::timex::SystemClock()) {
  FormatTableDataFilter(ctx, settings.Query, excelColNameTypeExtMap, flowID, clock);
}

}  // namespace service::flow
