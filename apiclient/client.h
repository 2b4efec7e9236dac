// The platform API client: the token client and one connection holder per
// platform service, with the typed operations over them (each one row of
// the call engine, operation.h). Built once by NewClient; shared by every
// task without a lock of its own (its members never change; the holders and
// the token client guard themselves).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/operation.h"
#include "service/json/record.h"
#include "service/context/context.h"

namespace engine {
class RunResponse;
}  // namespace engine

namespace service::etcd {
class Client;
class Registry;
}  // namespace service::etcd

namespace apiclient {

namespace auth {
class Client;
}  // namespace auth
namespace quelt {
class Client;
}  // namespace quelt
namespace core {
class Client;
}  // namespace core
namespace flow {
class Client;
}  // namespace flow
namespace warning {
class Client;
}  // namespace warning
namespace driver {
class Client;
}  // namespace driver
namespace dataservice {
class Client;
}  // namespace dataservice
namespace engine {
class Client;
}  // namespace engine
namespace report {
class Client;
}  // namespace report
namespace live {
class Client;
}  // namespace live
namespace algorithm {
class Client;
}  // namespace algorithm

using service::context::Context;

// What a data interface answered through the data service: its HTTP status,
// its headers as the service sent them, and its body (in JSON the two byte
// fields are Base64 text).
struct ProxyResult {
  std::int32_t Code = 0;
  service::json::Bytes Headers;
  service::json::Bytes Body;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ProxyResult, Code, "code"), JSON_FIELD(ProxyResult, Headers, "headers"),
                           JSON_FIELD(ProxyResult, Body, "body"));
  }
};

class Client {
 public:
  // The clean-up: the holders close their connections in the order
  // quelt, core, flow, warning, driver, data service, flow engine, report,
  // live, algorithm (failures are logged), then the token client goes. Calls
  // already under way end on their own and use nothing released.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<auth::Client> AuthClient;
  std::shared_ptr<quelt::Client> QueltClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  std::shared_ptr<live::Client> LiveClient;
  std::shared_ptr<algorithm::Client> AlgorithmClient;

  // The service's access token (the token client's Token).
  std::string GetToken() const;

  // ---- core table data, tags and commands
  // Returns the reply's count; a decoding failure is a CountError with it.
  std::int64_t QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                              In query, Out result) const;
  void QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               In query, Out result) const;
  // The raw result bytes (decoded into result too when it is given).
  std::string GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const std::string& id, Out result = nullptr) const;
  void DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, Out result) const;
  void DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           In query, Out result) const;
  void UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, In updateData, Out result) const;
  void ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const std::string& id, In updateData, Out result) const;
  void CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       In createData, Out result) const;
  void CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           In createData, Out result) const;
  std::string FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& id, Out result = nullptr) const;
  void FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                            Out result) const;
  void FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, Out result) const;

  // ---- roles
  // Whether the user of token (sent as it is, under "Authorization") holds
  // an administrator role: the result's "data".
  void AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                      Out result) const;

  // ---- core users, logs, table schemas and table records
  // The three device reads report a transport error as it is (no
  // "请求错误" prefix). GetCurrentUserInfo runs under the user's token.
  void QueryUser(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetUser(const Context& ctx, const std::string& projectId, const std::string& id,
                      Out result = nullptr) const;
  void DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                  Out result) const;
  void ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                   Out result) const;
  void CreateLog(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void CreateUser(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void StatsQuery(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void QueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token, Out result) const;
  void QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                              const std::string& driverId, const std::string& groupId,
                                              Out result) const;
  void QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                  const std::string& driverId, const std::string& groupId,
                                                  Out result) const;
  void FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                  const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                  Out result) const;
  void QueryEmulator(const Context& ctx, const std::string& projectId, Out result) const;
  std::string GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                             Out result = nullptr) const;
  void DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const;
  void ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                          Out result) const;
  void CreateTableSchema(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  std::int64_t QueryTableRecord(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                             Out result = nullptr) const;
  void DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const;
  void ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                          Out result) const;
  void CreateTableRecord(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  // Table schemas over the core service's REST interface: the REST
  // client's errors as they are.
  void RestQueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const;

  // ---- core messages, logs, data queries, roles and department lookups
  // GetWarningFilterIDs runs under the user's token (refused when empty).
  void CreateMessage(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  std::int64_t QueryMessage(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetLog(const Context& ctx, const std::string& projectId, const std::string& id,
                     Out result = nullptr) const;
  std::int64_t QueryLog(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void PostLatest(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void GetQuery(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void PostQuery(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void QueryRole(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetRole(const Context& ctx, const std::string& projectId, const std::string& id,
                      Out result = nullptr) const;
  void FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, In ids, Out result) const;
  void UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, In query,
                           In updateData, Out result) const;
  void GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                           Out result) const;

  // ---- core table data by database
  std::int64_t QueryTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                  In query, Out result) const;
  std::string GetTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                               const std::string& id, Out result = nullptr) const;
  void DeleteTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const std::string& id, Out result) const;
  void DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, In query,
                               Out result) const;
  void UpdateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const std::string& id, In updateData, Out result) const;
  void ReplaceTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const std::string& id, In updateData, Out result) const;
  void CreateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           In createData, Out result) const;
  void CreateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                               In createData, Out result) const;
  void UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                               In updateDataList, Out result) const;

  // ---- core catalog, departments, settings, apps, system variables, task
  // manager and dashboards
  void QueryCatalog(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                         Out result = nullptr) const;
  void QueryDept(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetDept(const Context& ctx, const std::string& projectId, const std::string& id,
                      Out result = nullptr) const;
  void QuerySetting(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void QueryApp(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetApp(const Context& ctx, const std::string& projectId, const std::string& id,
                     Out result = nullptr) const;
  void QuerySystemVariable(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                Out result = nullptr) const;
  void DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                            Out result) const;
  void ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                             Out result) const;
  void CreateSystemVariable(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void QueryTaskManager(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                             Out result = nullptr) const;
  void DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const;
  void ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                          Out result) const;
  void CreateTaskManager(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void CreateDashboard(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  std::int64_t QueryDashboard(const Context& ctx, const std::string& projectId, In query, Out result) const;

  // ---- driver and live
  // RtspPull returns the result bytes as they came (not decoded).
  void BatchCommand(const Context& ctx, const std::string& projectId, In data, Out result) const;
  void ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, In data,
                     Out result) const;
  void HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                 const std::string& groupId, In headers, In data, Out result) const;
  std::string RtspPull(const Context& ctx, const std::string& projectId, In createData) const;

  // ---- flow engine and algorithm
  // The project goes unchanged into the metadata (no "default"); the engine's
  // refusals come as "流程执行错误,%s".
  std::shared_ptr<::engine::RunResponse> Run(const Context& ctx, const std::string& projectId,
                                             const std::string& flowConfig, const std::string& elementB,
                                             In variables) const;
  void Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
              In variables) const;
  void Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
            const std::string& errMessage) const;
  // The result bytes of a reply with code 200, whatever its status; any other
  // code is logged and fails with status 400 and that code.
  std::string AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id, In data) const;

  // ---- core backups
  // The count goes into count, only once the result decoded.
  void QueryBackup(const Context& ctx, const std::string& projectId, In query, Out result, std::int64_t& count) const;
  // Given a result value, the result is logged, then decoded.
  std::string GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                        Out result = nullptr) const;
  // Export and import return the result bytes as they came.
  void DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                    Out result) const;
  std::string ExportBackup(const Context& ctx, const std::string& projectId, In query) const;
  std::string ImportBackup(const Context& ctx, const std::string& projectId, In query) const;
  // Sends exactly size bytes of reader in chunks of 1024 (an input that ends
  // early fails), closes its side and reads the service's answer: a refusal
  // is a failure. The password travels only in the call's metadata.
  void UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, std::int64_t size,
                    std::istream& reader) const;
  // Writes the backup's chunks into writer as they come.
  void DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                      const std::string& password, std::ostream& writer) const;

  // ---- data service
  // Creates, updates, deletes and deletes-many read nothing of the result.
  std::int64_t QueryDataGroup(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::int64_t CreateDataGroups(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id, In createData) const;
  void UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id, In createData) const;
  void DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id) const;
  std::int64_t DeleteManyDataGroups(const Context& ctx, const std::string& projectId, In filter) const;
  std::int64_t QueryDataInterface(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::int64_t CreateDataInterfaces(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                            In createData) const;
  void UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                           In createData) const;
  void DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id) const;
  std::int64_t DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, In filter) const;
  ProxyResult DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                 In data) const;

  // ---- flow service
  void CreateFlowTask(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  std::string GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                          Out result = nullptr) const;
  std::int64_t QueryFlowTask(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void BatchCreateFlowTask(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                      Out result) const;
  void UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, In query, In updateData) const;
  void ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                       Out result) const;
  std::int64_t QueryFlow(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                      Out result = nullptr) const;
  void UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                  Out result) const;
  void BatchCreateFlow(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                   Out result) const;

  // ---- report service
  std::int64_t QueryReport(const Context& ctx, const std::string& projectId, In query, Out result) const;
  std::string GetReport(const Context& ctx, const std::string& projectId, const std::string& id,
                        Out result = nullptr) const;
  void CreateReport(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void BatchCreateReport(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                    Out result) const;
  void ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                     Out result) const;
  std::int64_t QueryReportCopy(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void BatchCreateReportCopy(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                        Out result) const;
  void ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const;

  // ---- project management: no project; the caller's metadata goes as it is
  void QueryProject(const Context& ctx, In query, Out result) const;
  void QueryProjectAvailable(const Context& ctx, Out result) const;
  std::string GetProject(const Context& ctx, const std::string& id, Out result = nullptr) const;
  void DeleteProject(const Context& ctx, const std::string& id, Out result) const;
  void UpdateProject(const Context& ctx, const std::string& id, In updateData, Out result) const;
  void ReplaceProject(const Context& ctx, const std::string& id, In updateData, Out result) const;
  void CreateProject(const Context& ctx, In createData, Out result) const;
  void QueryPmSetting(const Context& ctx, In query, Out result) const;
  // Over REST; the REST client's errors as they are.
  void RestQueryProject(const Context& ctx, In query, Out result) const;

  // ---- warning service
  // QueryWarn sends token as "Authorization" as it is; an empty one leaves
  // the service's own.
  std::int64_t QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                         const std::string& archive, In query, Out result) const;
  std::string GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                      const std::string& id, Out result = nullptr) const;
  void CreateWarn(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void BatchCreateWarn(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  std::int64_t QueryRule(const Context& ctx, const std::string& projectId, In query, Out result) const;
  void BatchCreateRule(const Context& ctx, const std::string& projectId, In createData, Out result) const;
  void DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const;
  void UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                  Out result) const;
  void ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                   Out result) const;

 protected:
  // A client without holders (stand-ins): every operation fails to take its
  // stub.
  Client();

 private:
  friend std::unique_ptr<Client> NewClient(service::etcd::Client& etcd, const config::Config& cfg);
  std::unique_ptr<service::etcd::Registry> registry_;  // outlives the holders
};

// Completes cfg from the configuration document in etcd (under EtcdConfig,
// "/movane/config/pro.json" when empty) and the process-wide store, builds
// the token client and the holders, and connects the algorithm service.
// Throws "查询配置中心错误, %w", "加载配置中心错误, %w", "合并配置错误, %w",
// "复制配置错误, %w", "复制结构配置错误, %w" or the algorithm holder's error.
std::unique_ptr<Client> NewClient(service::etcd::Client& etcd, const config::Config& cfg);

// The settings completed from the section "App.API" of the store (the step
// of NewClient after the merge), with Timeout 0 → 120.
config::Config CompleteConfig(config::Config cfg, const service::json::Value& section);

}  // namespace apiclient
