#include "service/util/formatx/dynamic_time.h"

#include <array>
#include <exception>
#include <string_view>

#include "service/context/context.h"
#include "service/json/time_value.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/util/formatx/relative_time.h"

namespace service::util::formatx {
namespace {

constexpr std::array<std::string_view, 14> kTimeNames{
    "time",       "endTime",    "printTime",   "startTime",   "handleTime",  "modifyTime",  "updateTime",
    "createTime", "exportTime", "processTime", "timeoutTime", "confirmTime", "connectTime", "createTime_default",
};

json::Value Bound(timex::Time t, bool word) {
  return word ? json::TimeValue(t) : json::Value(timex::FormatDateTime(t));
}

// What a text becomes in the filter: the range when there is one, else the
// single time (null for nothing). Throws what the resolution throws.
json::Value Replacement(timex::Time now, const std::string& text) {
  DynamicTime d = GenerateDynamicFormatTime(now, text);
  return d.TimeMap.empty() ? std::move(d.QueryTime) : std::move(d.TimeMap);
}

// The two ways a failure is written: the walk's own line with the failure as
// its detail, or the failure's text as the message (the operator maps).
enum class LogStyle { Walk, Loop };

void LogFailure(const std::exception& e, LogStyle style) {
  if (style == LogStyle::Loop) {
    logger::Errorf("%s", e.what());
    return;
  }
  logger::WithContext(logger::NewErrorContext(context::Background(), e))
      .Errorf("FormatDynamicTimeRangeMap: 格式化时间错误");
}

// Replaces the text `v` in place; a failure is logged and leaves it.
void ResolveText(json::Value& v, timex::Time now, LogStyle style) {
  try {
    v = Replacement(now, v.get_ref<const std::string&>());
  } catch (const std::exception& e) {
    LogFailure(e, style);
  }
}

void ResolveMembers(json::Value& map, timex::Time now, LogStyle style) {
  for (json::Value& member : map)
    if (member.is_string()) ResolveText(member, now, style);
}

}  // namespace

DynamicTime GenerateDynamicFormatTime(timex::Time timeNow, const std::string& originTime) {
  const RelativeTime r = ResolveRelativeTime(originTime, timeNow);
  DynamicTime d;
  switch (r.kind) {
    case RelativeTime::Kind::Nothing:
      break;
    case RelativeTime::Kind::Range:
      d.TimeMap["$gte"] = Bound(r.Start, r.Word);
      d.TimeMap["$lt"] = Bound(r.End, r.Word);
      break;
    case RelativeTime::Kind::NullRange:
      d.TimeMap["$gte"] = nullptr;
      d.TimeMap["$lt"] = nullptr;
      break;
    case RelativeTime::Kind::Instant:
      d.QueryTime = timex::FormatDateTime(r.At);
      break;
  }
  return d;
}

void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnTypes& excelColNameTypeExtMap,
                               const timex::Clock& clock) {
  const timex::Time now = clock();
  WalkFilterFields(filterMap, [&](const std::string& key, json::Value& value, int level) {
    const TimeKey kind = TimeKeyOf(key, excelColNameTypeExtMap, kTimeNames);
    if (kind == TimeKey::None) return;
    if (value.is_string()) {
      ResolveText(value, now, LogStyle::Walk);
    } else if (value.is_object()) {
      // These operator maps are the loop map's, which logs its own way; they
      // take the walk's reading so that one filter never mixes two days.
      const bool loop = kind == TimeKey::Name ? level <= 2 : level == 3;
      ResolveMembers(value, now, loop ? LogStyle::Loop : LogStyle::Walk);
    }
  });
}

void FormatDynamicTimeLoopMap(json::Value& innerTimeMap, const timex::Clock& clock) {
  if (!innerTimeMap.is_object()) return;
  ResolveMembers(innerTimeMap, clock(), LogStyle::Loop);
}

}  // namespace service::util::formatx
