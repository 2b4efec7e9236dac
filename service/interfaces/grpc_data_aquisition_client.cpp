// The data-access interface over the platform API client. Each name table
// lists every kind the platform serves with its error text and its one
// client call.
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "apiclient/client.h"
#include "service/fmtx/fmtx.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace service::interfaces {

namespace {

using apiclient::Client;

// Runs f and hands back whatever it returns; a std::exception from it is replaced by a
// std::runtime_error carrying text with the cause filled in. With "调用表grpc错误,%s" and the cause
// "timeout" the caller sees "调用表grpc错误,timeout". The original exception type is lost, so callers
// cannot catch a more specific class or read a status code from it. Something thrown that is not a
// std::exception passes through unchanged.
template <class F>
auto wrap(const char* text, F&& f) -> decltype(f()) {
  try {
    // Also valid when f returns void, so reads and writes share this one template.
    return f();
  } catch (const std::exception& e) {
    // The cause is passed as an argument and not joined to the format, so a percent sign inside it
    // is not taken for a verb. Each text therefore needs exactly one %s.
    throw std::runtime_error(fmtx::Sprintf(text, std::string(e.what())));
  }
}

// One entry of a dispatch table. Fn is a plain function pointer, so the lambdas in the tables must
// capture nothing; the client and the call's arguments are handed to them on each call.
template <class Fn>
struct Row {
  std::string_view name;
  const char* text;
  Fn call;
};

// Scans the table in order and compares names exactly, case included: "flowTask" matches,
// "flowtask" does not. With a duplicate name the first row would win. The returned pointer refers
// into the static table and stays valid; nullptr means the name is not listed, and every caller
// has to test for it before using the row.
template <class Fn, std::size_t N>
const Row<Fn>* find(const Row<Fn> (&rows)[N], std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Leaves a trace of a write that was dropped, since the caller gets no exception for it. Reads and
// the permission lookup do not come here: an unlisted name there is not logged by this class.
// Being void, it can be used directly in the return statement of a void method.
void unlistedWrite(const char* operation, const std::string& name) {
  logger::Warnf("data access: %s with the unknown table name %q does nothing", operation, name);
}

using GetFn = std::string (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json*);
// The generic lambdas take their parameter types from GetFn when they are converted to it. The
// result pointer goes to the client as it came, null included, unlike in the tables below, whose
// rows take a reference. The "table" row fetches the table's schema; a record inside a table is
// read through GetData.
const Row<GetFn> kGet[] = {
    {"role", "调用角色详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetRole(x, p, id, r); }},
    {"user", "调用用户详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetUser(x, p, id, r); }},
    {"dept", "调用部门详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetDept(x, p, id, r); }},
    {"flow", "调用流程详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetFlow(x, p, id, r); }},
    {"table", "调用表详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetTableSchema(x, p, id, r); }},
    {"report", "调用报表详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetReport(x, p, id, r); }},
    {"warning", "调用报警详情grpc错误,%s", [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetWarn(x, p, "", id, r); }},
    {"flowTask", "调用流程任务存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetFlowTask(x, p, id, r); }},
    {"taskManager", "调用任务管理详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetTaskManager(x, p, id, r); }},
    {"systemVariable", "调用系统变量详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto* r) { return c.GetSystemVariable(x, p, id, r); }},
};

// Some kinds drop the operation's count (or the operation has none): 0.
using QueryFn = std::int64_t (*)(const Client&, const Ctx&, const std::string&, const Json&, Json&);
// Rows that end in a literal zero do so whatever the reply holds, so for "user" or "table" a 0
// does not mean that nothing matched; the records themselves are in the result. Rows that return
// the client's value, such as "flow" or "report", give a real count.
const Row<QueryFn> kQuery[] = {
    {"log", "调用日志grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryLog(x, p, q, r); }},
    {"flow", "调用流程grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryFlow(x, p, q, r); }},
    {"rule", "调用报警规则grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryRule(x, p, q, r); }},
    {"user", "调用用户grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QueryUser(x, p, q, r); return std::int64_t{0}; }},
    {"table", "调用表grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QueryTableSchema(x, p, q, r); return std::int64_t{0}; }},
    {"report", "调用报表grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryReport(x, p, q, r); }},
    {"message", "调用站内信grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryMessage(x, p, q, r); }},
    {"setting", "调用系统配置grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QuerySetting(x, p, q, r); return std::int64_t{0}; }},
    {"warning", "调用报警 grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) {
       // The two empty arguments are the token and the archive, in the order QueryWarn below
       // passes them. A caller that needs to set them, or wants the count, uses QueryWarn.
       c.QueryWarn(x, p, "", "", q, r);
       // The type is spelled out because a lambda converts to QueryFn only when its return type
       // matches exactly; a bare 0 would make it int and the row would not compile.
       return std::int64_t{0};
     }},
    {"flowTask", "调用流程任务 grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryFlowTask(x, p, q, r); }},
    {"dashboard", "调用画面grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QueryDashboard(x, p, q, r); return std::int64_t{0}; }},
    {"reportCopy", "调用报表副本grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { return c.QueryReportCopy(x, p, q, r); }},
    {"statsQuery", "调用在线设备统计grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.StatsQuery(x, p, q, r); return std::int64_t{0}; }},
    {"taskManager", "调用任务管理grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QueryTaskManager(x, p, q, r); return std::int64_t{0}; }},
    {"systemVariable", "调用系统变量grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& q, auto& r) { c.QuerySystemVariable(x, p, q, r); return std::int64_t{0}; }},
};

using PostFn = void (*)(const Client&, const Ctx&, const std::string&, const Json&, Json&);
// Batch creation has names of its own: "flowBatch" is listed but "flow" is not, so Post with
// "flow" only logs a warning. Not every row stores something: "dataQuery" and "dataLatest" send a
// query as the data and receive the answer in the result.
const Row<PostFn> kPost[] = {
    {"table", "调用表存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateTableSchema(x, p, d, r); }},
    {"report", "调用报表存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateReport(x, p, d, r); }},
    {"message", "调用站内信存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateMessage(x, p, d, r); }},
    {"warning", "调用报警存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateWarn(x, p, d, r); }},
    {"flowTask", "调用流程任务存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateFlowTask(x, p, d, r); }},
    {"flowBatch", "调用流程批量存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateFlow(x, p, d, r); }},
    {"ruleBatch", "调用报警规则批量grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateRule(x, p, d, r); }},
    {"dashboard", "调用画面存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateDashboard(x, p, d, r); }},
    {"dataQuery", "调用历史数据查询grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.PostQuery(x, p, d, r); }},
    {"dataLatest", "调用最新数据查询grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.PostLatest(x, p, d, r); }},
    {"reportBatch", "调用报表批量存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateReport(x, p, d, r); }},
    {"taskManager", "调用任务管理存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateTaskManager(x, p, d, r); }},
    {"warningBatch", "调用报警批量grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateWarn(x, p, d, r); }},
    {"flowTaskBatch", "调用流程任务批量grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateFlowTask(x, p, d, r); }},
    {"systemVariable", "调用系统变量存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateSystemVariable(x, p, d, r); }},
    {"reportCopyBatch", "调用报表副本存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.BatchCreateReportCopy(x, p, d, r); }},
    {"flowTriggerRecord", "调用流程触发记录存储grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& d, auto& r) { c.CreateFlowTriggerRecord(x, p, d, r); }},
};

// Update and Replace: (id, data); Delete: (id).
using UpdateFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, const Json&, Json&);
// The tables do not list the same kinds. "flow" can be updated here but is in neither the replace
// nor the delete table, so a new kind has to be added to each operation that should serve it.
const Row<UpdateFn> kUpdate[] = {
    {"flow", "调用流程修改grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& d, auto& r) { c.UpdateFlow(x, p, id, d, r); }},
    {"taskManager", "调用任务管理修改grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& d, auto& r) { c.UpdateTaskManager(x, p, id, d, r); }},
    {"systemVariable", "调用系统变量修改grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& d, auto& r) { c.UpdateSystemVariable(x, p, id, d, r); }},
};
// Has the same row type as the update table, so the compiler would not notice if a method searched
// the wrong one of the two.
const Row<UpdateFn> kReplace[] = {
    {"taskManager", "调用任务管理替换grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& d, auto& r) { c.ReplaceTaskManager(x, p, id, d, r); }},
};
using DeleteFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json&);
// "table" removes the table's schema entry through DeleteTableSchema; single records are removed
// through DeleteData.
const Row<DeleteFn> kDelete[] = {
    {"table", "调用表删除grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& r) { c.DeleteTableSchema(x, p, id, r); }},
    {"taskManager", "调用任务管理删除grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& r) { c.DeleteTaskManager(x, p, id, r); }},
    {"systemVariable", "调用系统变量删除grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& id, auto& r) { c.DeleteSystemVariable(x, p, id, r); }},
};

// (token)
using PermissionFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json&);
// The last string is the caller's token, not a record id. PermissionFn and DeleteFn are the same
// type, so only the table chosen by the method keeps the two meanings apart.
const Row<PermissionFn> kPermission[] = {
    {"warningFilter", "调用查询当前登录用户报警权限数据详情grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& token, auto& r) { c.GetWarningFilterIDs(x, p, token, r); }},
    {"adminRoleCheck", "调用超管权限检测grpc错误,%s",
     [](auto& c, auto& x, auto& p, auto& token, auto& r) { c.AdminRoleCheck(x, p, token, r); }},
};

// The caller's target, or a scratch value the reply is decoded into and
// dropped.
class Target {
 public:
  // Accepts null and does not own the pointer; the caller's value has to live until the operation
  // returns.
  explicit Target(Json* result) : result_(result) {}
  // Gives the client a real object to decode into in both cases, which the reference parameters of
  // the rows require. The scratch value lives as long as this Target, so a Target is declared in
  // the method, outside the lambda that uses it.
  Json& operator*() { return result_ != nullptr ? *result_ : scratch_; }

 private:
  Json* result_;
  Json scratch_;
};

// Operations on a kind look up its row first and then run the row's call inside wrap; operations
// on a table id, and the warning and command operations, call the client directly inside wrap with
// a fixed text. The lookup comes first because the row also supplies the error text. Apart from
// the client reference there is no state, and each call has its own Target.
class dataAquisitionClient final : public DataAquisitionClient {
 public:
  // In the initialiser the outer name is the member and the inner one the parameter.
  explicit dataAquisitionClient(const Client& client) : client(client) {}

  std::string Get(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                  Json* result) override {
    // For "user" this finds the row that calls GetUser, and a failure there carries that row's
    // text.
    const auto* row = find(kGet, tableName);
    if (row == nullptr) return {};
    // No Target here: null tells the client to skip decoding, and a scratch value would force it.
    return wrap(row->text, [&] { return row->call(client, ctx, project, id, result); });
  }

  std::int64_t Query(const Ctx& ctx, const std::string& tableName, const std::string& project, const Json& query,
                     Json* result) override {
    const auto* row = find(kQuery, tableName);
    // Looks the same to the caller as a listed kind that drops its count.
    if (row == nullptr) return 0;
    Target out(result);
    // The lambda returns the row's count and wrap passes it on.
    return wrap(row->text, [&] { return row->call(client, ctx, project, query, *out); });
  }

  void Post(const Ctx& ctx, const std::string& tableName, const std::string& project, const Json& data,
            Json* result) override {
    const auto* row = find(kPost, tableName);
    // Returns before the client is called, so the data is not sent and the caller sees a normal
    // return.
    if (row == nullptr) return unlistedWrite("Post", tableName);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, data, *out); });
  }

  void Update(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
              const Json& data, Json* result) override {
    const auto* row = find(kUpdate, tableName);
    if (row == nullptr) return unlistedWrite("Update", tableName);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, data, *out); });
  }

  void Replace(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               const Json& data, Json* result) override {
    // "taskManager" is the one listed kind; for example "systemVariable", which Update accepts,
    // ends in the warning here.
    const auto* row = find(kReplace, tableName);
    if (row == nullptr) return unlistedWrite("Replace", tableName);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, data, *out); });
  }

  void Delete(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
              Json* result) override {
    // Searched by exact name like the other writes, so "user" is logged and nothing is deleted.
    const auto* row = find(kDelete, tableName);
    if (row == nullptr) return unlistedWrite("Delete", tableName);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, *out); });
  }

  void GetPermissionFilter(const Ctx& ctx, const std::string& kind, const std::string& project,
                           const std::string& id, Json* result) override {
    const auto* row = find(kPermission, kind);
    // Unlike the writes, this leaves no log line, so a misspelt kind shows only in a result that
    // did not change.
    if (row == nullptr) return;
    Target out(result);
    // id carries the access token and lands in the row's token parameter.
    wrap(row->text, [&] { row->call(client, ctx, project, id, *out); });
  }

  // tableId is passed on without a lookup, so there is no unlisted case at this level. result may
  // be null, as in Get.
  std::string GetData(const Ctx& ctx, const std::string& project, const std::string& tableId, const std::string& id,
                      Json* result) override {
    return wrap("调用表记录详情grpc错误,%s", [&] { return client.GetTableData(ctx, project, tableId, id, result); });
  }

  void QueryData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                 Json& result) override {
    // result is a reference and goes straight to the client, with no scratch value needed.
    wrap("调用表记录grpc错误,%s", [&] { client.QueryTableData(ctx, project, tableId, query, result); });
  }

  void PostData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& data,
                Json* result) override {
    Target out(result);
    // The Target outlives the lambda, which wrap runs before this statement ends.
    wrap("调用表记录存储grpc错误,%s", [&] { client.CreateTableData(ctx, project, tableId, data, *out); });
  }

  void UpdateData(const Ctx& ctx, const std::string& project, const std::string& tableId, const std::string& id,
                  const Json& data, Json* result) override {
    Target out(result);
    wrap("调用表记录修改grpc错误,%s", [&] { client.UpdateTableData(ctx, project, tableId, id, data, *out); });
  }

  void DeleteData(const Ctx& ctx, const std::string& project, const std::string& tableId, const std::string& id,
                  Json* result) override {
    Target out(result);
    wrap("调用表记录删除grpc错误,%s", [&] { client.DeleteTableData(ctx, project, tableId, id, *out); });
  }

  void ReplaceData(const Ctx& ctx, const std::string& project, const std::string& tableId, const std::string& id,
                   const Json& data, Json* result) override {
    Target out(result);
    // Takes any table id, whereas Replace works from its short list of kinds.
    wrap("调用表记录替换grpc错误,%s", [&] { client.ReplaceTableData(ctx, project, tableId, id, data, *out); });
  }

  void SaveManyData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& records,
                    Json* result) override {
    Target out(result);
    // The space before "grpc" is part of the error text callers receive; the single-record
    // operations have none.
    wrap("调用表记录批量增加 grpc错误,%s",
         [&] { client.CreateManyTableData(ctx, project, tableId, records, *out); });
  }

  void DeleteManyData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                      Json* result) override {
    Target out(result);
    wrap("调用表记录批量删除 grpc错误,%s",
         [&] { client.DeleteManyTableData(ctx, project, tableId, query, *out); });
  }

  std::string GetWarn(const Ctx& ctx, const std::string& project, const std::string& archive, const std::string& id,
                      Json* result) override {
    // Uses the same text as the "warning" row of Get, so the message alone does not tell which of
    // the two paths failed. This one lets the caller choose the archive.
    return wrap("调用报警详情grpc错误,%s", [&] { return client.GetWarn(ctx, project, archive, id, result); });
  }

  std::int64_t QueryWarn(const Ctx& ctx, const std::string& project, const std::string& token,
                         const std::string& archive, const Json& query, Json* result) override {
    Target out(result);
    // Returns the client's count, which the "warning" kind of Query drops. The texts differ by one
    // space: a cause "timeout" reads "调用报警grpc错误,timeout" here and "调用报警 grpc错误,timeout" there.
    return wrap("调用报警grpc错误,%s", [&] { return client.QueryWarn(ctx, project, token, archive, query, *out); });
  }

  void BatchCommand(const Ctx& ctx, const std::string& project, const Json& data, Json* result) override {
    Target out(result);
    wrap("调用BatchCommand grpc错误,%s", [&] { client.BatchCommand(ctx, project, data, *out); });
  }

  void ChangeCommand(const Ctx& ctx, const std::string& project, const std::string& id, const Json& data,
                     Json* result) override {
    Target out(result);
    wrap("调用ChangeCommand grpc错误,%s", [&] { client.ChangeCommand(ctx, project, id, data, *out); });
  }

  void UpdateManyData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                      const Json& data, Json* result) override {
    Target out(result);
    // query and data are both Json, so swapping them would still compile; the client takes the
    // query first.
    wrap("调用表记录批量修改 grpc错误,%s",
         [&] { client.UpdateManyTableData(ctx, project, tableId, query, data, *out); });
  }

  Json DataSourceProxy(const Ctx& ctx, const std::string& project, const std::string& operation,
                       const Json& data) override {
    return wrap("调用数据接口grpc错误,%s", [&] {
      // The conversion to JSON is done inside wrap too, so a std::exception from it gets the same
      // text as a failed call.
      return service::json::ToValue(client.DataInterfaceProxy(ctx, project, operation, data));
    });
  }

 private:
  // A const reference: the methods can use only the client's const operations, and the object
  // cannot be reassigned to another client.
  const Client& client;
};

}  // namespace

// The class sits in an unnamed namespace, so code elsewhere obtains one through this function and
// sees the interface alone. Deleting it through the base pointer works because the base destructor
// is virtual.
std::unique_ptr<DataAquisitionClient> NewDataAquisitionClient(const apiclient::Client& client) {
  return std::make_unique<dataAquisitionClient>(client);
}

}  // namespace service::interfaces
