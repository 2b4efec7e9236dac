// Relative times in query filters ("今天", "now - 1d", "前3天", ...) resolved
// to absolute ranges or times before a filter becomes SQL. Every boundary is
// computed in the local zone from one reference instant. Pure functions apart
// from the clock they are given; safe from any thread.
#pragma once

#include <string>

#include "service/json/value.h"
#include "service/util/formatx/filter_walk.h"
#include "service/util/timex/timex.h"

namespace service::util::formatx {

// What one text resolves to. A range: TimeMap holds "$gte" and "$lt", QueryTime
// is null. A single time: TimeMap is an empty object, QueryTime a text.
// Nothing: an empty TimeMap and a null QueryTime. A null range: both keys null.
struct DynamicTime {
  json::Value TimeMap = json::Value::object();
  json::Value QueryTime;
};

// Resolves one text against the reference instant `timeNow`. Word forms give
// time values (json::TimeValue), every other form "YYYY-MM-DD hh:mm:ss" texts.
// Throws CountError ("时间周期转数字失败:...") or timex::ParseError
// (relative_time.h).
DynamicTime GenerateDynamicFormatTime(timex::Time timeNow, const std::string& originTime);

// Resolves, in place, the values of the filter's time fields (a column with a
// Format, or one of the fixed time names where no column has that name).
// Failures are logged and leave the value as it was; keys are never added or
// removed. One clock reading per call.
void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnTypes& excelColNameTypeExtMap,
                               const timex::Clock& clock = timex::SystemClock());

// Resolves each text member of one operator map in place; failures are logged.
void FormatDynamicTimeLoopMap(json::Value& innerTimeMap, const timex::Clock& clock = timex::SystemClock());

}  // namespace service::util::formatx
