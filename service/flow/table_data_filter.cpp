/*
 * Turns relative time texts in a flow's query filter into concrete date-time texts.
 * FormatTableDataFilter finds the "filter" object and passes it to FormatTableDataFilterInMap,
 * which takes one clock reading, walks the fields and sends the texts on time keys through
 * Rewrite. Rewrite gets a FilterTime from FormatTableDataFilterTime and stores its range or its
 * text over the old value, so the caller's JSON changes in place.
 */
#include "service/flow/table_data_filter.h"

#include <array>
#include <string_view>

#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/util/formatx/relative_time.h"

namespace service::flow {
namespace {

namespace formatx = util::formatx;
namespace timex = util::timex;

constexpr std::array<std::string_view, 4> kTimeNames{"time", "createTime", "modifyTime", "createTime_default"};

FilterTime TextOutcome(std::string text) {
  FilterTime r;
  r.Text = std::move(text);
  return r;
}

// The write-back rule: the range when it has members, else the text.
void Rewrite(json::Value& v, timex::Time now, const context::Context& ctx, const std::string& flowID) {
  // get_ref needs v to hold a string, which both callers check first. The reference points into v,
  // so v is overwritten after the call has returned its own FilterTime.
  FilterTime r = FormatTableDataFilterTime(v.get_ref<const std::string&>(), now, ctx, flowID);
  if (r.Range.empty()) {
    v = std::move(r.Text);
  } else {
    v = std::move(r.Range);
  }
}

}  // namespace

FilterTime FormatTableDataFilterTime(const std::string& value, timex::Time timeNowRaw, const context::Context& ctx,
                                     const std::string& flowID) {
  formatx::RelativeTime t;
  try {
    t = formatx::ResolveRelativeTime(value, timeNowRaw);
  } catch (const formatx::CountError& e) {
    // The log names the word whose count failed, which can be shorter than the value: "前x天当前" is
    // logged as "前x天".
    logger::WithContext(logger::NewErrorContext(ctx, e.Failure()))
        .Errorf("FormatTableDataFilterInMap: 流程=%s,时间=%s. 时间转数字失败", flowID, e.Word());
    return TextOutcome(value);
  } catch (const timex::ParseError&) {
    return TextOutcome(value);
  }
  FilterTime r;
  switch (t.kind) {
    case formatx::RelativeTime::Kind::Nothing:
      break;
    case formatx::RelativeTime::Kind::Range:
      r.Range["$gte"] = timex::FormatDateTime(t.Start);
      r.Range["$lt"] = timex::FormatDateTime(t.End);
      break;
    case formatx::RelativeTime::Kind::NullRange:
      // Two empty texts still count as members, so Rewrite stores a range object here and not an
      // empty text.
      r.Range["$gte"] = "";
      r.Range["$lt"] = "";
      break;
    case formatx::RelativeTime::Kind::Instant:
      r.Text = timex::FormatDateTime(t.At);
      break;
  }
  return r;
}

void FormatTableDataFilterInMap(const context::Context& ctx, json::Value& filterM,
                                const ColumnTypes& excelColNameTypeExtMap, const std::string& flowID,
                                const timex::Clock& clock) {
  const timex::Time now = clock();
  formatx::WalkFilterFields(filterM, [&](const std::string& key, json::Value& value, int) {
    if (formatx::TimeKeyOf(key, excelColNameTypeExtMap, kTimeNames) == formatx::TimeKey::None) return;
    if (value.is_object()) {
      // Direct text operands are rewritten; the list in {"$in": ["今天"]} is no string and stays.
      for (json::Value& operand : value)
        if (operand.is_string()) Rewrite(operand, now, ctx, flowID);
    } else if (value.is_string()) {
      Rewrite(value, now, ctx, flowID);
    }
  });
}

void FormatTableDataFilter(const context::Context& ctx, json::Value& query, const ColumnTypes& excelColNameTypeExtMap,
                           const std::string& flowID, const timex::Clock& clock) {
  if (!query.is_object()) return;
  const auto filter = query.find("filter");
  if (filter == query.end() || !filter->is_object()) return;
  FormatTableDataFilterInMap(ctx, *filter, excelColNameTypeExtMap, flowID, clock);
}

}  // namespace service::flow
