// PLACEHOLDER, dropped at merge: the flow filter normaliser comes from its own
// branch as table_data_filter.h/.cpp with these two signatures. Until then
// this stand-in resolves only the word "今天" on a time column at the
// filter's top level, which is all the trigger's tests look at.
#pragma once

#include <concepts>
#include <string>

#include "service/context/context.h"
#include "service/json/value.h"
#include "service/util/formatx/dynamic_time.h"

namespace service::flow {

using ColumnTypes = util::formatx::ColumnTypes;

void FormatTableDataFilter(const context::Context& ctx, json::Value& query, const ColumnTypes& cols,
                           const std::string& flowID);

template <class Settings>
  requires requires(Settings& s) {
    { s.Query } -> std::convertible_to<json::Value&>;
  }
void FormatTableDataFilter(const context::Context& ctx, Settings& settings, const ColumnTypes& cols,
                           const std::string& flowID) {
  FormatTableDataFilter(ctx, settings.Query, cols, flowID);
}

}  // namespace service::flow
