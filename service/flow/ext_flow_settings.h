// The settings of a table-event flow and the small records inside them.
// Stand-ins declared here until the platform records module has them; the
// members, order and JSON keys are the platform's.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace service::flow {

struct GeneralTable {
  std::string ID;
  std::string Title;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GeneralTable, ID, "id"), JSON_FIELD(GeneralTable, Title, "title"));
  }
};

struct GeneralIDName {
  std::string ID;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GeneralIDName, ID, "id", json::kOmitEmpty),
                           JSON_FIELD(GeneralIDName, Name, "name", json::kOmitEmpty));
  }
};

struct GeneralIDNameValue {
  std::string ID;
  std::string Name;
  json::Value Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GeneralIDNameValue, ID, "id", json::kOmitEmpty),
                           JSON_FIELD(GeneralIDNameValue, Name, "name", json::kOmitEmpty),
                           JSON_FIELD(GeneralIDNameValue, Value, "value", json::kOmitEmpty));
  }
};

struct ExtFlowSettings {
  GeneralTable Table;
  // A string-keyed map (null when unset); "filter" selects records.
  json::Value Query;
  std::string EventType;
  std::string SelectTyp;
  std::vector<GeneralIDName> SelectRecord;
  std::string RangeType;
  std::vector<std::string> Field;
  std::vector<GeneralIDNameValue> UpdateField;

  static constexpr auto JsonFields() {
    using T = ExtFlowSettings;
    return std::make_tuple(JSON_FIELD(T, Table, "table"), JSON_FIELD(T, Query, "query"),
                           JSON_FIELD(T, EventType, "eventType"), JSON_FIELD(T, SelectTyp, "selectType"),
                           JSON_FIELD(T, SelectRecord, "selectRecord"), JSON_FIELD(T, RangeType, "rangeType"),
                           JSON_FIELD(T, Field, "field"), JSON_FIELD(T, UpdateField, "updateField"));
  }
};

}  // namespace service::flow
