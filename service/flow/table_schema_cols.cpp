/*
 * Turns a table's schema into column descriptors keyed by column key. GetTableSchemaColsNameMap
 * gets the table through GetTable and passes its "schema" member to ColumnsOfSchema, which builds
 * one descriptor per usable property and leaves the details to relationColumn or stringColumn,
 * depending on the property's type. Reads go through member, text and ofKind, which answer null
 * for a missing or wrongly typed entry, so malformed schemas leave fields unset instead of
 * throwing.
 */
#include "service/flow/table_schema_cols.h"

#include <algorithm>
#include <cctype>

#include "service/flow/record_caches.h"
#include "service/util/formatx/formatx.h"

namespace service::flow {

namespace {

// The result points into map, so it is valid while map lives and is not changed.
const json::Value* member(const json::Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const std::string* text(const json::Value& map, const char* key) {
  const json::Value* v = member(map, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The kind must match exactly: the number 1 is not taken for a boolean, nor the text "true".
const json::Value* ofKind(const json::Value& map, const char* key, json::Value::value_t kind) {
  const json::Value* v = member(map, key);
  return v != nullptr && v->type() == kind ? v : nullptr;
}

struct FixedRelation {
  const char* relateTo;
  const char* relateName;
};

// "relateTo" of the platform's fixed tables: the table and the field that names a record.
const FixedRelation* fixedRelation(const std::string& name) {
  // Built on the first call and kept for the whole run, so the returned pointers stay valid. Names
  // are matched with their case: "Node" is found, "node" is not.
  static const std::map<std::string, FixedRelation> kTables = {
      {"Node", {"node", "name"}}, {"Model", {"model", "name"}},  {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", "desc"}},
  };
  auto it = kTables.find(name);
  return it == kTables.end() ? nullptr : &it->second;
}

// tolower has undefined behaviour for negative values, so the bytes are taken as unsigned char
// first.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The "key" text of every element of fields that is a map holding one.
std::vector<std::string> fieldKeys(const json::Value& relate) {
  std::vector<std::string> keys;
  if (const json::Value* fields = ofKind(relate, "fields", json::Value::value_t::array)) {
    for (const json::Value& f : *fields) {
      if (const std::string* k = text(f, "key")) keys.push_back(*k);
    }
  }
  return keys;
}

// Three sources are tried in order and the first one found decides: a "relateTo" text, a "relate"
// object, then "fieldType". A property with both "relateTo" and "relate" therefore ignores the id
// in "relate".
void relationColumn(const json::Value& p, ExcelColNameTypeExt& col) {
  if (const std::string* r = text(p, "relateTo")) {
    if (const FixedRelation* fixed = fixedRelation(*r)) {
      col.RelateTo = fixed->relateTo;
      col.RelateName = fixed->relateName;
    }
    // Set for unlisted names too, and from the schema's text, not the fixed table's: "Department"
    // gives RelateTo "dept" but FieldType "department", and "Foo" gives just FieldType "foo".
    col.FieldType = lower(*r);
    return;
  }
  if (const json::Value* relate = ofKind(p, "relate", json::Value::value_t::object)) {
    const std::vector<std::string> keys = fieldKeys(*relate);
    if (const std::string* id = text(*relate, "id")) {
      col.RelateTo = *id;
      col.FieldType = *id;
      // The last key becomes the field, while the first one below serves as the name when
      // "relateName" is missing: keys a and b give RelateField "b" and RelateName "a".
      if (!keys.empty()) col.RelateField = keys.back();
    }
    if (const std::string* name = text(*relate, "relateName")) {
      col.RelateName = *name;
    } else if (!keys.empty()) {
      col.RelateName = keys.front();
    }
    return;
  }
  if (const std::string* special = text(p, "fieldType")) col.SpecialObj = *special;
}

void stringColumn(const json::Value& p, ExcelColNameTypeExt& col) {
  if (const std::string* format = text(p, "format")) {
    col.Format = *format;
    // A layout is read for custom formats alone; with "date" it is ignored and Layout stays empty.
    if (*format == "custom") {
      if (const std::string* layout = text(p, "layout")) col.Layout = *layout;
    }
  }
  if (const std::string* fieldType = text(p, "fieldType")) {
    col.FieldType = *fieldType;
    if (*fieldType == "select") {
      // The two lists are converted independently, so Enum1 and Enum_title1 can differ in length.
      if (const json::Value* e = ofKind(p, "enum1", json::Value::value_t::array)) {
        col.Enum1 = util::formatx::InterfaceListToStringList(*e);
      }
      if (const json::Value* e = ofKind(p, "enum_title1", json::Value::value_t::array)) {
        col.Enum_title1 = util::formatx::InterfaceListToStringList(*e);
      }
    }
  }
}

}  // namespace

ColumnTypes ColumnsOfSchema(const json::Value& schema) {
  ColumnTypes cols;
  const json::Value* properties = ofKind(schema, "properties", json::Value::value_t::object);
  if (properties == nullptr) return cols;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    const json::Value& p = it.value();
    const std::string* type = text(p, "type");
    if (type == nullptr) continue;
    ExcelColNameTypeExt col;
    col.Name = it.key();
    col.DataType = *type;
    if (const json::Value* need = ofKind(p, "need", json::Value::value_t::boolean)) col.Required = need->get<bool>();
    if (*type == "array" || *type == "object") {
      relationColumn(p, col);
    } else if (*type == "number") {
      if (const std::string* db = text(p, "dbType")) col.DbType = *db;
    } else if (*type == "string") {
      stringColumn(p, col);
    }
    const json::Value* unique = ofKind(p, "unique", json::Value::value_t::boolean);
    col.Unique = unique != nullptr && unique->get<bool>();
    col.IsForeign = true;
    const std::string* key = text(p, "key");
    // A text "key" replaces the property name as the map key, even when it is empty; Name keeps
    // the property name. insert_or_assign lets a later property with the same key replace the
    // earlier one.
    cols.insert_or_assign(key != nullptr ? *key : it.key(), std::move(col));
  }
  return cols;
}

ColumnTypes GetTableSchemaColsNameMap(const context::Context& ctx, redisdb::Client* redisClient,
                                      interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                                      const std::string& tableId) {
  // Held in a local because schema points into it until the descriptors have been built.
  const json::Value table = GetTable(ctx, redisClient, dataClient, projectId, tableId);
  const json::Value* schema = member(table, "schema");
  return schema != nullptr ? ColumnsOfSchema(*schema) : ColumnTypes{};
}

}  // namespace service::flow
