// The shape shared by the walks that resolve relative times in a document
// filter: which keys are time fields, and which members of a filter are
// looked at. The walks change values in place and never add or remove a key.
#pragma once

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "service/entitys/excel_col_name_type_ext.h"
#include "service/json/value.h"

namespace service::util::formatx {

// Column descriptions by column name; a column with a non-empty Format holds times.
using ColumnTypes = std::map<std::string, entitys::ExcelColNameTypeExt>;

enum class TimeKey {
  None,
  Column,  // a column whose Format is not empty
  Name,    // no column of that name, and one of the fixed time names
};

// A column decides by its Format alone; only a key that names no column is
// compared with the fixed names (byte for byte).
inline TimeKey TimeKeyOf(const std::string& key, const ColumnTypes& cols, std::span<const std::string_view> names) {
  if (const auto it = cols.find(key); it != cols.end()) return it->second.Format.empty() ? TimeKey::None : TimeKey::Column;
  return std::find(names.begin(), names.end(), key) != names.end() ? TimeKey::Name : TimeKey::None;
}

// Calls field(key, value, level) for each member a filter walk examines:
// level 1 the members of the filter (its "$or" and "$and" included); level 2
// the members of each object of the filter's "$or" (or "$and") list, except
// the "$and" (or "$or") key of such an object, whose list opens level 3: the
// members of each of its objects. Nothing deeper; elements that are not
// objects are skipped.
template <class Field>
void WalkFilterFields(json::Value& filter, Field&& field) {
  if (!filter.is_object()) return;
  const auto objects_of = [](json::Value& list, auto&& each) {
    if (!list.is_array()) return;
    for (json::Value& e : list)
      if (e.is_object()) each(e);
  };
  for (auto& [key, value] : filter.items()) {
    field(key, value, 1);
    if (key != "$or" && key != "$and") continue;
    const std::string_view nested = key == "$or" ? "$and" : "$or";
    objects_of(value, [&](json::Value& e) {
      for (auto& [k2, v2] : e.items()) {
        if (k2 != nested) {
          field(k2, v2, 2);
          continue;
        }
        objects_of(v2, [&](json::Value& e2) {
          for (auto& [k3, v3] : e2.items()) field(k3, v3, 3);
        });
      }
    });
  }
}

}  // namespace service::util::formatx
