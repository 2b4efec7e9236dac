/*
 * Turns a topic message into a warning object and decides whether a subscription gets it.
 * WarningEvent puts the project id into the payload text, decodes it and stamps the topic's ids on
 * it. BuildWarnFilter folds a query and the permissions into sets of texts once, and MatchWarning
 * then tests each warning against those sets, stopping at the first check that fails. The record
 * test relies on both sides spelling a record the same way, as "table|record".
 */
#include "internal/app/api/warnings/warn_filter.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "internal/app/model/model/filter_setting.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/reencoded.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/formatx/formatx.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;
using service::fmtx::Sprintf;
using service::util::formatx::InterfaceListToStringList;
using service::util::formatx::InterfaceTypeToString;

namespace {

// Every `from` in `s` becomes `to`, in one pass (left to right, the
// replaced text not searched again); none when the result would grow past
// `limit` bytes, which is found before any of it is made.
std::optional<std::string> ReplaceAll(std::string s, std::string_view from, std::string_view to, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) ++count;
  if (count == 0) return s;
  // A text that does not grow is never refused: it came within the hand-off.
  const std::size_t room = std::max(limit, s.size()) - s.size();
  // Dividing the room avoids a product that could overflow. With 60 bytes of room and a
  // replacement 6 bytes longer than `from`, 10 occurrences pass and 11 are refused.
  if (to.size() > from.size() && count > room / (to.size() - from.size())) return std::nullopt;
  std::string out;
  // This is the exact final size, so the appends below do not reallocate.
  out.reserve(s.size() - count * from.size() + count * to.size());
  std::size_t pos = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// The member's text, or null when it is missing or no string. It points into `object`, so it is
// good only while that value lives unchanged.
const std::string* Text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Adds the entry's table (every record) or one "table|record" per record.
void AddEntry(const entity::FilterTableAndData& entry, std::set<std::string>& out) {
  if (entry.All) {
    out.insert(entry.Table);
    return;
  }
  // Records may be numbers or strings in the JSON; turned into text, a number 2 in table t gives
  // "t|2" and meets the uid "2".
  for (const json::Value& record : entry.Data) out.insert(entry.Table + "|" + InterfaceTypeToString(record));
}

// One listed department is enough. The warning's key may carry a "dept_" prefix, so "dept_d1" is
// looked up as "d1"; the value may be one object or an array of them. An id that is no string does
// not match, and neither does a key whose wanted set is empty.
bool DepartmentMatches(const json::Value& departments, const WarnFilter& filter) {
  for (const auto& [raw_key, value] : departments.items()) {
    std::string_view key = raw_key;
    if (key.starts_with("dept_")) key.remove_prefix(5);
    auto wanted = filter.deptIdInFilter.find(std::string(key));
    if (wanted == filter.deptIdInFilter.end()) continue;
    auto listed = [&](const json::Value& element) {
      if (!element.is_object()) return false;
      const std::string* id = Text(element, "id");
      return id != nullptr && wanted->second.contains(*id);
    };
    if (value.is_array()) {
      for (const json::Value& element : value) {
        if (listed(element)) return true;
      }
    } else if (listed(value)) {
      return true;
    }
  }
  return false;
}

// A missing, null or empty-text recoveryTime counts as not recovered; any other value, even 0 or
// false, counts as recovered. A status other than the two exact spellings filters nothing.
bool RecoveryMatches(const json::Value& warning, const std::string& status) {
  auto it = warning.find("recoveryTime");
  const bool set = it != warning.end() && !it->is_null();
  const bool empty_text = set && it->is_string() && it->get_ref<const std::string&>().empty();
  if (status == "recovery") return set && !empty_text;
  if (status == "noRecovery") return !set || empty_text;
  return true;
}

}  // namespace

std::optional<std::string> ReplaceProjectPlaceholder(std::string payload, const std::string& project,
                                                     std::size_t limit) {
  // Marshal yields a quoted JSON string; dropping its first and last character leaves the escaped
  // inside, so p"x becomes /p\"x/.
  std::string quoted = json::Marshal(project);
  const std::string replacement = "/" + quoted.substr(1, quoted.size() - 2) + "/";
  // The framed form goes first: the bare pass alone would turn "/__project_id__/a" into "//p1//a".
  // Each pass holds its own result to the limit.
  std::optional<std::string> framed = ReplaceAll(std::move(payload), "/__project_id__/", replacement, limit);
  if (!framed) return std::nullopt;
  return ReplaceAll(std::move(*framed), "__project_id__", replacement, limit);
}

std::optional<json::Value> WarningEvent(const std::vector<std::string>& topicNameList, const std::string& payload,
                                        std::size_t limit, std::size_t* grown) {
  // Checked before the parts are indexed below.
  if (!TopicPartsMatch(4, topicNameList)) return std::nullopt;
  const std::string& project = topicNameList[1];
  const std::string& table = topicNameList[2];
  const std::string& record = topicNameList[3];
  std::optional<std::map<std::string, json::Value>> decoded;
  try {
    std::optional<std::string> replaced = ReplaceProjectPlaceholder(payload, project, limit);
    if (!replaced) throw std::length_error(Sprintf("替换项目ID后的数据超过%d字节", limit));
    // Set before the decoding, so it may hold a value even when the payload is then refused.
    if (grown != nullptr) *grown = json::DecodedBound(*replaced);
    json::Unmarshal(*replaced, decoded);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("接收的数据解序列化失败:%s", std::string(e.what()));
    return std::nullopt;
  }
  // A payload of JSON null decodes without an exception but leaves no map.
  if (!decoded) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("接收的数据解序列化失败:%s", std::string("null"));
    return std::nullopt;
  }
  json::Value warning = json::Value::object();
  for (auto& [k, v] : *decoded) warning.emplace(k, std::move(v));
  // Assigned after the payload's members were copied, so the topic's ids win over members of the
  // same names in the payload.
  warning["tableDataId"] = record;
  warning["tableId"] = table;
  warning["uid"] = record;
  return warning;
}

WarnFilter BuildWarnFilter(const entity::WarnQueryWebsocket& query, bool isSuper,
                           const std::vector<entity::FilterTableAndData>& permissions) {
  WarnFilter f;
  std::vector<entity::FilterTableAndData> tableAndDataList;
  app::model::model::AnalyzeFilterDataSetting(query.TableSetting, query.TableDataSetting, tableAndDataList);
  for (const auto& [key, value] : query.DepartmentFilter) {
    // The key is entered even when its value is no array. The filter is then still active for that
    // department but lists no id, so it matches nothing rather than letting everything through.
    std::set<std::string>& ids = f.deptIdInFilter[key];
    if (!value.is_array()) continue;
    for (std::string& id : InterfaceListToStringList(value)) ids.insert(std::move(id));
  }
  f.levelFiltered = !query.Level.empty();
  f.levelInFilterMap.insert(query.Level.begin(), query.Level.end());
  f.typeFiltered = !query.Type.empty();
  f.typeInFilterMap.insert(query.Type.begin(), query.Type.end());
  f.recoveryStatus = query.RecoveryStatus;

  if (tableAndDataList.empty()) {
    if (isSuper) {
      f.allUidFlag = true;
    } else {
      // Without permissions the set stays empty while allUidFlag is false, so no warning passes.
      for (const auto& entry : permissions) AddEntry(entry, f.queryAfterPermission);
    }
  } else if (isSuper) {
    for (const auto& entry : tableAndDataList) AddEntry(entry, f.queryAfterPermission);
  } else {
    for (const auto& chosen : tableAndDataList) {
      for (const auto& entry : permissions) {
        // The permission's entry is added, not the chosen one. If records 1 and 2 of t are chosen
        // and the permission lists 2 and 3, the set gets "t|2" and "t|3".
        if (entry.Table == chosen.Table) AddEntry(entry, f.queryAfterPermission);
      }
    }
  }
  return f;
}

WarnMatch MatchWarning(const json::Value& warning, const WarnFilter& filter) {
  if (!warning.is_object()) return WarnMatch::kNotObject;
  const std::string* table = Text(warning, "tableId");
  if (table == nullptr) return WarnMatch::kNoTableID;
  const std::string* uid = Text(warning, "uid");
  if (uid == nullptr) return WarnMatch::kNoUid;
  // This comes before the level, type and department checks, so a malformed warning of a record
  // the subscriber does not watch is skipped without a log line.
  if (!filter.allUidFlag && !filter.queryAfterPermission.contains(*table) &&
      !filter.queryAfterPermission.contains(*table + "|" + *uid)) {
    return WarnMatch::kOtherRecord;
  }
  const std::string* level = Text(warning, "level");
  // A level is required even when no level filter is set; the type below is treated alike.
  if (level == nullptr) return WarnMatch::kNoLevel;
  if (filter.levelFiltered && !filter.levelInFilterMap.contains(*level)) return WarnMatch::kOtherLevel;

  auto type = warning.find("type");
  std::vector<std::string> typeList;
  if (type != warning.end() && type->is_array()) {
    typeList = InterfaceListToStringList(*type);
  } else if (type != warning.end() && type->is_string()) {
    typeList.push_back(type->get<std::string>());
  } else {
    return WarnMatch::kNoType;
  }
  if (filter.typeFiltered) {
    // One shared type is enough. An empty type array therefore fails here, but passes when there
    // is no type filter.
    bool any = false;
    for (const std::string& t : typeList) any = any || filter.typeInFilterMap.contains(t);
    if (!any) return WarnMatch::kOtherType;
  }

  // Unlike level and type, the department field is only required when the query filters by it.
  if (!filter.deptIdInFilter.empty()) {
    auto departments = warning.find("_department");
    if (departments == warning.end() || !departments->is_object()) return WarnMatch::kNoDepartment;
    if (!DepartmentMatches(*departments, filter)) return WarnMatch::kOtherDepartment;
  }
  if (!RecoveryMatches(warning, filter.recoveryStatus)) return WarnMatch::kRecoveryMismatch;
  return WarnMatch::kSend;
}

}  // namespace app::api
