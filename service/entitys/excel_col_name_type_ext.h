// The description of one column of a platform table, keyed by column name in
// the maps that the query translation, the flow filter normaliser and the
// flow trigger pass around. A column whose Format is not empty holds times.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"

namespace service::entitys {

struct ExcelColNameTypeExt {
  std::string Name;
  std::string DataType;
  std::string FieldType;
  bool Required = false;
  std::string RelateTo;
  std::string DbType;
  std::string Format;
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::vector<std::string> Enum1;
  std::vector<std::string> Enum_title1;

  static constexpr auto JsonFields() {
    using T = ExcelColNameTypeExt;
    return std::make_tuple(JSON_FIELD(T, Name, "name"), JSON_FIELD(T, DataType, "type"),
                           JSON_FIELD(T, FieldType, "fieldType"), JSON_FIELD(T, Required, "required"),
                           JSON_FIELD(T, RelateTo, "relateTo"), JSON_FIELD(T, DbType, "dbType"),
                           JSON_FIELD(T, Format, "format"), JSON_FIELD(T, Layout, "layout"),
                           JSON_FIELD(T, RelateName, "relateName"), JSON_FIELD(T, SpecialObj, "specialObj"),
                           JSON_FIELD(T, Unique, "unique"), JSON_FIELD(T, IsForeign, "isForeign"),
                           JSON_FIELD(T, RelateField, "relateField"), JSON_FIELD(T, Enum1, "enum1"),
                           JSON_FIELD(T, Enum_title1, "enum_title1"));
  }
};

}  // namespace service::entitys
