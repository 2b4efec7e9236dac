// The pure parts of the "warning" kind: the topic message made into the
// warning, and the subscription's filters built once from its query and
// applied to each warning. Light: no Asio, so the unit tests share them.
//
// Threads: plain functions over values; the filter is read-only once built.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/model/entity/warning.h"
#include "internal/app/model/entity/websocket.h"
#include "service/json/value.h"

namespace app::api {

// Every "__project_id__" of the payload text becomes "/<project>/" (a
// framed "/__project_id__/" too, without doubled slashes). The project id is
// JSON-escaped first, so it cannot break out of the string it lands in. None
// when the text would grow past `limit` bytes: that is known before any of
// it is made, so a small payload of many placeholders and a long project
// id never makes a text a hundred times its size.
std::optional<std::string> ReplaceProjectPlaceholder(std::string payload, const std::string& project,
                                                     std::size_t limit);

// Parts "warning", project, table, record: the payload (placeholder
// replaced, within `limit` bytes) as an object carrying the topic's ids as
// "tableId", "uid" and "tableDataId"; `grown`, when given, gets what the
// event weighs: the replaced text decoded (json::DecodedBound). None (warned) for a wrong part count,
// a replaced text past `limit` or a payload that is no JSON object.
std::optional<service::json::Value> WarningEvent(const std::vector<std::string>& topicNameList,
                                                 const std::string& payload, std::size_t limit,
                                                 std::size_t* grown = nullptr);

// The filters of one subscription.
struct WarnFilter {
  // Table ids (every record) and "table|record" texts.
  std::set<std::string> queryAfterPermission;
  bool allUidFlag = false;  // no table and record test
  bool levelFiltered = false;
  std::set<std::string> levelInFilterMap;
  bool typeFiltered = false;
  std::set<std::string> typeInFilterMap;
  std::map<std::string, std::set<std::string>> deptIdInFilter;
  std::string recoveryStatus;
};

// The query's selection against the permissions: an administrator with an
// empty selection sees every record; anyone else with one sees the
// permission list; an administrator's selection is taken as it is; anyone
// else's chooses which permitted tables are watched, the permission which of
// their records.
WarnFilter BuildWarnFilter(const app::model::entity::WarnQueryWebsocket& query, bool isSuper,
                           const std::vector<app::model::entity::FilterTableAndData>& permissions);

// What the filter makes of one warning, in the order of the checks.
enum class WarnMatch {
  kNotObject,         // warned: "ID为(%s)收到的消息格式不正确"
  kNoTableID,         // warned: "ID为(%s)收到的消息tableId字段不存在或类型错误"
  kNoUid,             // warned: "ID为(%s)收到的消息uid字段不存在或类型错误"
  kOtherRecord,       // silently skipped
  kNoLevel,           // warned: "报警消息中level字段不存在或格式错误"
  kOtherLevel,        // silently skipped
  kNoType,            // warned: "报警消息中type字段不存在或格式错误"
  kOtherType,         // silently skipped
  kNoDepartment,      // warned: "报警消息中_department字段不存在或格式错误"
  kOtherDepartment,   // silently skipped
  kRecoveryMismatch,  // silently skipped
  kSend,
};
WarnMatch MatchWarning(const service::json::Value& warning, const WarnFilter& filter);

}  // namespace app::api
