/*
 * Decides whether one record event starts a flow and, when it does, turns the record into the
 * flow's start data. The settings' query is evaluated first, then the event word picks the field
 * and selection tests, and a query with a filter is put to the table last. Refusals leave by
 * throwing, so earlier steps may already have changed the record map. For a filtered delete that
 * map also carries a mark from one call to the next. Old values and empty columns are filled in
 * after the last refusal.
 */
#include "service/flow/ext_modify_data.h"

#include <map>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/record_caches.h"
#include "service/flow/table_data_filter.h"
#include "service/flow/table_schema_cols.h"
#include "service/flow/template/template.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/util/timex/format.h"
#include "service/util/timex/layout.h"

namespace service::flow {

const TriggerOutcome ErrExtModifyNotID("数据中无id");
const TriggerOutcome ErrExtModifyNotRecord("未找到匹配记录");
const TriggerOutcome ErrExtModifyNotUpdateField("无更新记录字段");
const TriggerOutcome ErrExtModifyDeleteTrigger("删除记录包含_deleteTrigger");
const TriggerOutcome ErrExtModifyNotRun("未匹配不执行");

namespace {

// Compared byte for byte with the settings' event type. A word outside these four skips the field
// and selection tests, and then starts the flow only when its query has no filter.
constexpr std::string_view kAdded = "新增记录时";
constexpr std::string_view kUpdated = "更新记录时";
constexpr std::string_view kAddedOrUpdated = "添加或更新记录时";
constexpr std::string_view kDeleted = "删除记录时";

// Throws Errorf(format, <the exception being handled>).
[[noreturn]] void wrapCurrent(std::string_view format) {
  errors::Throw(errors::Errorf(format, errors::CurrentError()));
}

// A key that is present with null yields null, not the fallback.
json::Value valueOr(const json::Value& map, const std::string& key, json::Value fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// The form in which template paths look a user up.
json::Value userEntry(json::Value id, json::Value name) {
  return {{"#$user", {{"id", std::move(id)}, {"_tableName", "user"}, {"name", std::move(name)}}}};
}

const ExcelColNameTypeExt* columnOf(const ColumnTypes& cols, const std::string& key) {
  auto it = cols.find(key);
  return it == cols.end() ? nullptr : &it->second;
}

// {"id": element's "id" or null} for every map element of a list.
json::Value idList(const json::Value& list) {
  json::Value ids = json::Value::array();
  for (const json::Value& e : list) {
    if (e.is_object()) ids.push_back({{"id", valueOr(e, "id", nullptr)}});
  }
  return ids;
}

// Compares relations by id, so "u1" and {"id":"u1","name":"any"} are the same relation. Shapes
// that do not pair up count as unchanged: going from "u1" to null or to a list is no change here.
bool relationChanged(const json::Value& oldV, const json::Value& newV) {
  if (oldV.is_string()) {
    if (newV.is_string()) return oldV != newV;
    if (newV.is_object()) return valueOr(newV, "id", nullptr) != oldV;
    return false;
  }
  if (oldV.is_object()) {
    if (newV.is_string()) return newV != valueOr(oldV, "id", nullptr);
    if (newV.is_object()) return valueOr(newV, "id", nullptr) != valueOr(oldV, "id", nullptr);
    return false;
  }
  // Order counts, so ids a, b against b, a is a change; other attributes of the elements do not.
  if (oldV.is_array() && newV.is_array()) return idList(oldV) != idList(newV);
  return false;
}

// Whether one field of the settings' list changed; an empty list passes.
bool anyFieldChanged(const ExtFlowSettings& s, const ColumnTypes& cols, const json::Value& data,
                     const json::Value& old) {
  if (s.Field.empty()) return true;
  for (const std::string& k : s.Field) {
    auto now = data.find(k);
    // A listed field that the new record lacks says nothing about a change, so the next one is
    // tried.
    if (now == data.end()) continue;
    auto before = old.find(k);
    // No earlier value counts as a change, even when the new value is null too.
    if (before == old.end() || before->is_null()) return true;
    const ExcelColNameTypeExt* col = columnOf(cols, k);
    const bool changed = col != nullptr && (!col->RelateTo.empty() || !col->RelateField.empty())
                             ? relationChanged(*before, *now)
                             : *before != *now;
    if (changed) return true;
  }
  return false;
}

// The selection test; normalises the filter for the kinds chosen by it.
void selection(const context::Context& ctx, ExtFlowSettings& s, const ColumnTypes& cols, const std::string& flowID,
               const json::Value& data) {
  // For picked records the id must be a text equal to one of the picked ids; a number such as 5 is
  // refused as no id.
  if (s.SelectTyp == "记录选择" || s.SelectTyp == "设备选择") {
    auto id = data.find("id");
    if (id == data.end() || !id->is_string()) throw ErrExtModifyNotID;
    const std::string& text = id->get_ref<const std::string&>();
    for (const GeneralIDName& r : s.SelectRecord) {
      if (r.ID == text) return;
    }
    throw ErrExtModifyNotRecord;
  }
  // These kinds are not decided here: the filter is only normalised, and filterQuery tests the
  // record later. Any other kind passes with its filter as written.
  if (s.SelectTyp == "范围定义" || s.SelectTyp == "触发条件") FormatTableDataFilter(ctx, s, cols, flowID);
}

void reprintTimes(const ColumnTypes& cols, json::Value& data) {
  namespace timex = util::timex;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!it->is_string()) continue;
    const ExcelColNameTypeExt* col = columnOf(cols, it.key());
    if (col == nullptr || col->Format.empty()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    std::string_view layout;
    if (col->Format == "date") {
      // Layouts are written as Go's reference time, so "2024-03-05 08:09:10" becomes "2024-03-05"
      // under this one.
      layout = "2006-01-02";
    } else if (col->Format == "time") {
      layout = "15:04:05";
    } else if (col->Format == "datetime") {
      layout = "2006-01-02 15:04:05";
    } else if (col->Format == "custom") {
      layout = col->Layout;
    } else {
      continue;
    }
    timex::Time t;
    try {
      t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Location::Local());
    } catch (const timex::ParseError&) {
      // Text that does not parse as a time stays as it was; other exceptions leave the function.
      continue;
    }
    *it = timex::FormatLayout(t, layout);
  }
}

// A related map that names a user: the column relates to "user" directly and
// the map holds the naming field and a text id.
bool namesUser(const ExcelColNameTypeExt& col, const json::Value& v) {
  if (!v.is_object() || !col.RelateField.empty() || col.RelateTo != "user") return false;
  if (!v.contains(col.RelateName)) return false;
  auto id = v.find("id");
  return id != v.end() && id->is_string();
}

json::Value userLookups(const context::Context& ctx, redisdb::Client* redisClient,
                        interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                        const std::string& flowID, const ColumnTypes& cols, json::Value& data) {
  json::Value extUserMap = json::Value::object();
  std::vector<std::string> keys;
  keys.reserve(data.size());
  // The keys are copied first because the loop adds fields such as creatorName to data, which are
  // not to be visited as record fields.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  for (const std::string& k : keys) {
    // A copy, since data[k] may be overwritten or trimmed below while v is still read.
    const json::Value v = data[k];
    if (v.is_null()) continue;
    if (const ExcelColNameTypeExt* col = columnOf(cols, k)) {
      if (v.is_object()) {
        if (namesUser(*col, v)) extUserMap[k] = userEntry(v["id"], valueOr(v, "name", nullptr));
      } else if (v.is_array()) {
        json::Value entries = json::Value::array();
        for (const json::Value& e : v) {
          if (namesUser(*col, e)) entries.push_back(userEntry(e["id"], valueOr(e, "name", nullptr)));
        }
        if (!entries.empty()) extUserMap[k] = std::move(entries);
      } else if (col->FieldType == "select" && v.is_string()) {
        // Values and titles pair up by index, and there may be fewer titles. With values a, b, a
        // and the single title A, "a" turns into "A" while "b" stays.
        for (std::size_t i = 0; i < col->Enum1.size(); ++i) {
          if (col->Enum1[i] == v && i < col->Enum_title1.size()) {
            data[k] = col->Enum_title1[i];
            break;
          }
        }
      }
    }
    if (k != "creator" && k != "modifyUser") continue;
    if (v.is_string()) {
      const std::string& userId = v.get_ref<const std::string&>();
      json::Value user;
      try {
        user = GetUser(ctx, redisClient, dataClient, projectId, userId);
      } catch (const std::exception&) {
        logger::WithContext(logger::NewErrorContext(ctx, errors::CurrentError()))
            .Errorf("执行表事件触发流程: 流程=%s,用户=%s. 处理用户字段时获取用户缓存失败", flowID, userId);
        // A user that cannot be read costs this field its name and entry but does not stop the
        // flow.
        continue;
      }
      const json::Value name = valueOr(user, "name", "");
      data[k + "Name"] = name;
      extUserMap[k] = userEntry(v, name);
    } else if (v.is_object()) {
      // The map brings its own name, so no lookup is made; this replaces an entry set by the
      // column branch above.
      extUserMap[k] = userEntry(valueOr(v, "id", nullptr), valueOr(v, "name", nullptr));
      data[k].erase("pageSetting");
    }
  }
  return extUserMap;
}

// The table query: whether the record is among the rows of the filter.
void filterQuery(const context::Context& ctx, interfaces::DataAquisitionClient* dataClient,
                 const std::string& projectId, const std::string& flowID, const ExtFlowSettings& s,
                 json::Value& data) {
  json::Value rows = json::Value::array();
  try {
    if (dataClient == nullptr) throw std::logic_error("data client missing");
    dataClient->QueryData(ctx, projectId, s.Table.ID, s.Query, rows);
  } catch (const std::exception&) {
    wrapCurrent("查询表记录失败: %w");
  }
  // Looked up after the query, so a failing query is reported before a missing id.
  auto id = data.find("id");
  if (id == data.end()) throw std::runtime_error("表记录ID字段不存在");
  bool matched = false;
  if (rows.is_array()) {
    for (const json::Value& row : rows) {
      if (!row.is_object()) continue;
      auto rowID = row.find("id");
      // Numbers of either width compare by value; other kinds never equal.
      if (rowID != row.end() && (rowID->type() == id->type() || (rowID->is_number() && id->is_number())) &&
          *rowID == *id) {
        matched = true;
        break;
      }
    }
  }
  const std::string validKey = "_isValid|" + flowID;
  // A filtered delete takes two calls. The first, with _deleteTrigger, leaves the mark if the
  // record is among the rows and stops either way. The second, without it, goes by the mark alone
  // and ignores the rows, though a failing query still ends it.
  if (s.EventType == kDeleted) {
    if (data.contains("_deleteTrigger")) {
      if (matched) data[validKey] = true;
      throw ErrExtModifyNotRun;
    }
    if (!data.contains(validKey)) throw ErrExtModifyNotRun;
    return;
  }
  if (s.EventType == kAdded || s.EventType == kUpdated || s.EventType == kAddedOrUpdated) {
    if (!matched) throw ErrExtModifyNotRun;
    return;
  }
  throw ErrExtModifyNotRun;
}

}  // namespace

ExtFlowSettings GetExtModifyData(const context::Context& ctx, redisdb::Client* redisClient,
                                 interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                                 const std::string& userID, const std::string& operateType,
                                 const std::string& flowID, ExtFlowSettings settings,
                                 std::string_view variablesBytes, json::Value& data,
                                 const json::Value* oldInfoRaw) {
  if (!data.is_object()) throw std::invalid_argument("记录数据不是对象");

  ColumnTypes cols;
  try {
    cols = GetTableSchemaColsNameMap(ctx, redisClient, dataClient, projectId, settings.Table.ID);
  } catch (const std::exception&) {
    wrapCurrent("解析表字段失败: %w");
  }

  std::string queryText;
  try {
    queryText = json::Marshal(settings.Query);
  } catch (const std::exception&) {
    wrapCurrent("序列化过滤参数失败: %w");
  }
  // Works on the whole text, keys and values alike, and before the templates are evaluated, so
  // values brought in by variables are not touched.
  queryText = template_::ReplaceDollarMark(queryText);
  // Reading into a map refuses a query that is a text, while null gives an empty query.
  std::map<std::string, json::Value> query;
  try {
    json::Unmarshal(queryText, query);
  } catch (const std::exception&) {
    wrapCurrent("解序列化过滤参数失败: %w");
  }
  settings.Query = json::Value(query);

  expr::Context exprCtx;
  expr::StoreContext(ctx, exprCtx);
  exprCtx.DataClient = dataClient;
  exprCtx.RedisClient = redisClient;
  json::Value converted;
  try {
    converted = template_::ConvertVariable(exprCtx, variablesBytes, settings.Query);
  } catch (const std::exception&) {
    wrapCurrent("替换模板变量失败: %w");
  }
  if (!converted.is_object()) throw std::runtime_error("替换后的模板变量类型不是对象");
  settings.Query = std::move(converted);

  json::Value old = json::Value::object();
  if (oldInfoRaw != nullptr && oldInfoRaw->is_object() && !oldInfoRaw->empty()) {
    try {
      json::CopyByJson(&old, oldInfoRaw);
    } catch (const std::exception&) {
      wrapCurrent("复制旧值失败: %w");
    }
  }

  // Adds skip the field and selection tests, also under the update words when operateType is
  // "add", and their filter is normalised whatever the selection kind. For other updates the field
  // test comes first, so an unchanged record is refused before its id is looked at.
  if (settings.EventType == kAdded) {
    FormatTableDataFilter(ctx, settings, cols, flowID);
  } else if (settings.EventType == kUpdated || settings.EventType == kAddedOrUpdated) {
    if (operateType != "add" && !anyFieldChanged(settings, cols, data, old)) throw ErrExtModifyNotUpdateField;
    if (operateType == "add") {
      FormatTableDataFilter(ctx, settings, cols, flowID);
    } else {
      selection(ctx, settings, cols, flowID, data);
    }
  } else if (settings.EventType == kDeleted) {
    selection(ctx, settings, cols, flowID, data);
  }

  // Has to follow the field test: old keeps its raw text, so an unchanged "2024-03-05 08:09:10"
  // printed as "2024-03-05" would count as changed.
  reprintTimes(cols, data);
  json::Value extUserMap = userLookups(ctx, redisClient, dataClient, projectId, flowID, cols, data);

  auto filter = settings.Query.find("filter");
  const bool hasFilter = filter != settings.Query.end() && filter->is_object() && !filter->empty();
  if (hasFilter) filterQuery(ctx, dataClient, projectId, flowID, settings, data);
  // Reached with a delete trigger only when there is no filter, as filterQuery stops such a call
  // itself.
  if (settings.EventType == kDeleted && data.contains("_deleteTrigger")) throw ErrExtModifyDeleteTrigger;

  // Old values are added as stored, without new time forms or titles. A field that is null in the
  // record stays null.
  for (auto it = old.begin(); it != old.end(); ++it) {
    if (!data.contains(it.key())) data[it.key()] = it.value();
  }
  // Has to follow the merge of old values, since a null put in earlier would keep them out.
  for (const auto& [key, col] : cols) {
    if (!data.contains(key)) data[key] = nullptr;
  }
  data.erase("_isValid|" + flowID);
  data["flowTriggerUser"] = userID;
  data["extUserMap"] = std::move(extUserMap);
  json::Value user;
  try {
    // Unlike creator and modifyUser, a trigger user who cannot be read fails the whole call.
    user = GetUser(ctx, redisClient, dataClient, projectId, userID);
  } catch (const std::exception&) {
    wrapCurrent("处理用户字段时获取用户缓存失败: %w");
  }
  data["flowTriggerUserMap"] = userEntry(userID, valueOr(user, "name", ""));
  if (auto table = data.find("_table"); table != data.end()) {
    data["#$table"] = {{"id", *table}, {"_tableName", "table"}, {"title", valueOr(data, "_title", nullptr)}};
  }
  return settings;
}

}  // namespace service::flow
