// The data-access interface over the platform API client. Each name table
// lists every kind the platform serves with its error text; a row without a
// call stands for a client operation not built yet and keeps the base's
// failure.
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "apiclient/client.h"
#include "service/fmtx/fmtx.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/logger/logger.h"

namespace service::interfaces {

namespace {

using apiclient::Client;
using Base = DataAquisitionClient;

template <class F>
auto wrap(const char* text, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmtx::Sprintf(text, std::string(e.what())));
  }
}

template <class Fn>
struct Row {
  std::string_view name;
  const char* text;
  Fn call;  // null: the client has no such operation yet
};

template <class Fn, std::size_t N>
const Row<Fn>* find(const Row<Fn> (&rows)[N], std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

void unlistedWrite(const char* operation, const std::string& name) {
  logger::Warnf("data access: %s with the unknown table name %q does nothing", operation, name);
}

using GetFn = std::string (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json*);
const Row<GetFn> kGet[] = {
    {"role", "调用角色详情grpc错误,%s", nullptr},
    {"user", "调用用户详情grpc错误,%s", nullptr},
    {"dept", "调用部门详情grpc错误,%s", nullptr},
    {"flow", "调用流程详情grpc错误,%s", nullptr},
    {"table", "调用表详情grpc错误,%s", nullptr},
    {"report", "调用报表详情grpc错误,%s", nullptr},
    {"warning", "调用报警详情grpc错误,%s", nullptr},
    {"flowTask", "调用流程任务存储grpc错误,%s", nullptr},
    {"taskManager", "调用任务管理详情grpc错误,%s", nullptr},
    {"systemVariable", "调用系统变量详情grpc错误,%s", nullptr},
};

using QueryFn = std::int64_t (*)(const Client&, const Ctx&, const std::string&, const Json&, Json&);
const Row<QueryFn> kQuery[] = {
    {"log", "调用日志grpc错误,%s", nullptr},
    {"flow", "调用流程grpc错误,%s", nullptr},
    {"rule", "调用报警规则grpc错误,%s", nullptr},
    {"user", "调用用户grpc错误,%s", nullptr},
    {"table", "调用表grpc错误,%s", nullptr},
    {"report", "调用报表grpc错误,%s", nullptr},
    {"message", "调用站内信grpc错误,%s", nullptr},
    {"setting", "调用系统配置grpc错误,%s", nullptr},
    {"warning", "调用报警 grpc错误,%s", nullptr},
    {"flowTask", "调用流程任务 grpc错误,%s", nullptr},
    {"dashboard", "调用画面grpc错误,%s", nullptr},
    {"reportCopy", "调用报表副本grpc错误,%s", nullptr},
    {"statsQuery", "调用在线设备统计grpc错误,%s", nullptr},
    {"taskManager", "调用任务管理grpc错误,%s", nullptr},
    {"systemVariable", "调用系统变量grpc错误,%s", nullptr},
};

using PostFn = void (*)(const Client&, const Ctx&, const std::string&, const Json&, Json&);
const Row<PostFn> kPost[] = {
    {"table", "调用表存储grpc错误,%s", nullptr},
    {"report", "调用报表存储grpc错误,%s", nullptr},
    {"message", "调用站内信存储grpc错误,%s", nullptr},
    {"warning", "调用报警存储grpc错误,%s", nullptr},
    {"flowTask", "调用流程任务存储grpc错误,%s", nullptr},
    {"flowBatch", "调用流程批量存储grpc错误,%s", nullptr},
    {"ruleBatch", "调用报警规则批量grpc错误,%s", nullptr},
    {"dashboard", "调用画面存储grpc错误,%s", nullptr},
    {"dataQuery", "调用历史数据查询grpc错误,%s", nullptr},
    {"dataLatest", "调用最新数据查询grpc错误,%s", nullptr},
    {"reportBatch", "调用报表批量存储grpc错误,%s", nullptr},
    {"taskManager", "调用任务管理存储grpc错误,%s", nullptr},
    {"warningBatch", "调用报警批量grpc错误,%s", nullptr},
    {"flowTaskBatch", "调用流程任务批量grpc错误,%s", nullptr},
    {"systemVariable", "调用系统变量存储grpc错误,%s", nullptr},
    {"reportCopyBatch", "调用报表副本存储grpc错误,%s", nullptr},
    {"flowTriggerRecord", "调用流程触发记录存储grpc错误,%s", nullptr},
};

// Update and Replace: (id, data); Delete: (id).
using UpdateFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, const Json&, Json&);
const Row<UpdateFn> kUpdate[] = {
    {"flow", "调用流程修改grpc错误,%s", nullptr},
    {"taskManager", "调用任务管理修改grpc错误,%s", nullptr},
    {"systemVariable", "调用系统变量修改grpc错误,%s", nullptr},
};
const Row<UpdateFn> kReplace[] = {
    {"taskManager", "调用任务管理替换grpc错误,%s", nullptr},
};
using DeleteFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json&);
const Row<DeleteFn> kDelete[] = {
    {"table", "调用表删除grpc错误,%s", nullptr},
    {"taskManager", "调用任务管理删除grpc错误,%s", nullptr},
    {"systemVariable", "调用系统变量删除grpc错误,%s", nullptr},
};

// (token)
using PermissionFn = void (*)(const Client&, const Ctx&, const std::string&, const std::string&, Json&);
const Row<PermissionFn> kPermission[] = {
    {"warningFilter", "调用查询当前登录用户报警权限数据详情grpc错误,%s", nullptr},
    {"adminRoleCheck", "调用超管权限检测grpc错误,%s",
     [](const Client& c, const Ctx& ctx, const std::string& p, const std::string& token, Json& out) {
       c.AdminRoleCheck(ctx, p, token, out);
     }},
};

// The caller's target, or a scratch value the reply is decoded into and
// dropped.
class Target {
 public:
  explicit Target(Json* result) : result_(result) {}
  Json& operator*() { return result_ != nullptr ? *result_ : scratch_; }

 private:
  Json* result_;
  Json scratch_;
};

class dataAquisitionClient final : public DataAquisitionClient {
 public:
  explicit dataAquisitionClient(const Client& client) : client(client) {}

  std::string Get(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                  Json* result) override {
    const auto* row = find(kGet, tableName);
    if (row == nullptr) return {};
    if (row->call == nullptr) return Base::Get(ctx, tableName, project, id, result);
    return wrap(row->text, [&] { return row->call(client, ctx, project, id, result); });
  }

  std::int64_t Query(const Ctx& ctx, const std::string& tableName, const std::string& project, const Json& query,
                     Json* result) override {
    const auto* row = find(kQuery, tableName);
    if (row == nullptr) return 0;
    if (row->call == nullptr) return Base::Query(ctx, tableName, project, query, result);
    Target out(result);
    return wrap(row->text, [&] { return row->call(client, ctx, project, query, *out); });
  }

  void Post(const Ctx& ctx, const std::string& tableName, const std::string& project, const Json& data,
            Json* result) override {
    const auto* row = find(kPost, tableName);
    if (row == nullptr) return unlistedWrite("Post", tableName);
    if (row->call == nullptr) return Base::Post(ctx, tableName, project, data, result);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, data, *out); });
  }

  void Update(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
              const Json& data, Json* result) override {
    const auto* row = find(kUpdate, tableName);
    if (row == nullptr) return unlistedWrite("Update", tableName);
    if (row->call == nullptr) return Base::Update(ctx, tableName, project, id, data, result);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, data, *out); });
  }

  void Replace(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               const Json& data, Json* result) override {
    const auto* row = find(kReplace, tableName);
    if (row == nullptr) return unlistedWrite("Replace", tableName);
    if (row->call == nullptr) return Base::Replace(ctx, tableName, project, id, data, result);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, data, *out); });
  }

  void Delete(const Ctx& ctx, const std::string& tableName, const std::string& project, const std::string& id,
              Json* result) override {
    const auto* row = find(kDelete, tableName);
    if (row == nullptr) return unlistedWrite("Delete", tableName);
    if (row->call == nullptr) return Base::Delete(ctx, tableName, project, id, result);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, *out); });
  }

  void GetPermissionFilter(const Ctx& ctx, const std::string& kind, const std::string& project,
                           const std::string& id, Json* result) override {
    const auto* row = find(kPermission, kind);
    if (row == nullptr) return;
    if (row->call == nullptr) return Base::GetPermissionFilter(ctx, kind, project, id, result);
    Target out(result);
    wrap(row->text, [&] { row->call(client, ctx, project, id, *out); });
  }

  std::string GetData(const Ctx& ctx, const std::string& project, const std::string& tableId, const std::string& id,
                      Json* result) override {
    return wrap("调用表记录详情grpc错误,%s", [&] { return client.GetTableData(ctx, project, tableId, id, result); });
  }

  void QueryData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                 Json& result) override {
    wrap("调用表记录grpc错误,%s", [&] { client.QueryTableData(ctx, project, tableId, query, result); });
  }

  void PostData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& data,
                Json* result) override {
    Target out(result);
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
    wrap("调用表记录替换grpc错误,%s", [&] { client.ReplaceTableData(ctx, project, tableId, id, data, *out); });
  }

  void SaveManyData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& records,
                    Json* result) override {
    Target out(result);
    wrap("调用表记录批量增加 grpc错误,%s",
         [&] { client.CreateManyTableData(ctx, project, tableId, records, *out); });
  }

  void DeleteManyData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                      Json* result) override {
    Target out(result);
    wrap("调用表记录批量删除 grpc错误,%s",
         [&] { client.DeleteManyTableData(ctx, project, tableId, query, *out); });
  }

  // Not in the client yet, so the base's failure stands: GetWarn, QueryWarn,
  // BatchCommand, ChangeCommand, UpdateManyData and DataSourceProxy.

 private:
  const Client& client;
};

}  // namespace

std::unique_ptr<DataAquisitionClient> NewDataAquisitionClient(const apiclient::Client& client) {
  return std::make_unique<dataAquisitionClient>(client);
}

}  // namespace service::interfaces
