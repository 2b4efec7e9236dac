// The core service's message, data-query, role, department lookup, table
// data by database, catalog, department, setting, app, system variable,
// task manager and dashboard operations: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/core/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Core(const Client& c) { return c.CoreClient.get(); }

// clang-format off
const Operation kCreateMessage{"CreateMessage", Family::Create, Core, "/core.MessageService/Create", Request::Create,
                               {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryMessage{"QueryMessage", Family::CountedQuery, Core, "/core.MessageService/Query", Request::Query,
                              {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetLog{"GetLog", Family::Get, Core, "/core.LogService/Get", Request::GetOrDelete, {}, op::Shape::Core,
                        op::Metadata::Project, Decode::IfGiven};
const Operation kQueryLog{"QueryLog", Family::CountedQuery, Core, "/core.LogService/Query", Request::Query, {},
                          op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kPostLatest{"PostLatest", Family::Create, Core, "/core.DataQueryService/PostLatest", Request::Create,
                            {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetQuery{"GetQuery", Family::Query, Core, "/core.DataQueryService/GetQuery", Request::Query, {},
                          op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kPostQuery{"PostQuery", Family::Create, Core, "/core.DataQueryService/PostQuery", Request::Create, {},
                           op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryRole{"QueryRole", Family::Query, Core, "/core.RoleService/Query", Request::Query, {},
                           op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetRole{"GetRole", Family::Get, Core, "/core.RoleService/Get", Request::GetOrDelete, {},
                         op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kFindTableDataDeptByDeptIDs{"FindTableDataDeptByDeptIDs", Family::Query, Core,
                                            "/core.TableDataService/FindTableDataDeptByDeptIDs", Request::CreateOfQuery,
                                            {{Step::Stub}, {Step::EncodeQuery}}, op::Shape::Core, op::Metadata::Project,
                                            Decode::Always};
const Operation kUpdateManyTableData{"UpdateManyTableData", Family::Update, Core, "/core.TableDataService/UpdateMany",
                                     Request::MultiUpdateData,
                                     {{Step::EncodeQuery}, {Step::CheckTable}, {Step::Stub}, {Step::EncodeUpdate}},
                                     op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetWarningFilterIDs{"GetWarningFilterIDs", Family::Query, Core,
                                     "/core.TableDataService/GetWarningFilterIDs", Request::Empty,
                                     {{Step::Stub}, {Step::CheckToken}}, op::Shape::Core, op::Metadata::Project,
                                     Decode::Always};
const Operation kQueryTableDataByDB{"QueryTableDataByDB", Family::CountedQuery, Core,
                                    "/core.TableDataService/QueryByDB", Request::QueryData,
                                    {{Step::CheckTable}, {Step::Stub}, {Step::EncodeQuery}}, op::Shape::Core,
                                    op::Metadata::Project, Decode::SkipEmpty};
const Operation kGetTableDataByDB{"GetTableDataByDB", Family::Get, Core, "/core.TableDataService/GetByDB",
                                  Request::GetOrDeleteData, {{Step::CheckTable}, {Step::CheckId}, {Step::Stub}},
                                  op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteTableDataByDB{"DeleteTableDataByDB", Family::Delete, Core, "/core.TableDataService/DeleteByDB",
                                     Request::GetOrDeleteData, {{Step::CheckTable}, {Step::CheckId}, {Step::Stub}},
                                     op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kDeleteManyTableDataByDB{"DeleteManyTableDataByDB", Family::Query, Core,
                                         "/core.TableDataService/DeleteManyByDB", Request::QueryData,
                                         {{Step::EncodeQuery}, {Step::CheckTable}, {Step::Stub}}, op::Shape::Core,
                                         op::Metadata::Project, Decode::Always};
const Operation kUpdateTableDataByDB{"UpdateTableDataByDB", Family::Update, Core, "/core.TableDataService/UpdateByDB",
                                     Request::UpdateData,
                                     {{Step::CheckTable}, {Step::CheckUpdateData}, {Step::CheckId}, {Step::Stub}, {Step::EncodeUpdate}},
                                     op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceTableDataByDB{"ReplaceTableDataByDB", Family::Replace, Core,
                                      "/core.TableDataService/ReplaceByDB", Request::UpdateData,
                                      {{Step::CheckUpdateData}, {Step::CheckTable}, {Step::CheckId}, {Step::Stub}, {Step::EncodeUpdate}},
                                      op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateTableDataByDB{"CreateTableDataByDB", Family::Create, Core, "/core.TableDataService/CreateByDB",
                                     Request::CreateData,
                                     {{Step::CheckTable}, {Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate}},
                                     op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateManyTableDataByDB{"CreateManyTableDataByDB", Family::Create, Core,
                                         "/core.TableDataService/CreateManyByDB", Request::CreateData,
                                         {{Step::CheckTable}, {Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate}},
                                         op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateManyTableDataByDB{"UpdateManyTableDataByDB", Family::Update, Core,
                                         "/core.TableDataService/UpdateManyByDB", Request::MultiUpdateData,
                                         {{Step::CheckTable}, {Step::Stub}, {Step::EncodeUpdate}}, op::Shape::Core,
                                         op::Metadata::Project, Decode::Always};
const Operation kQueryCatalog{"QueryCatalog", Family::Query, Core, "/core.CatalogService/Query", Request::Query, {},
                              op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetCatalog{"GetCatalog", Family::Get, Core, "/core.CatalogService/Get", Request::GetOrDelete, {},
                            op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kQueryDept{"QueryDept", Family::Query, Core, "/core.DeptService/Query", Request::Query, {},
                           op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetDept{"GetDept", Family::Get, Core, "/core.DeptService/Get", Request::GetOrDelete, {},
                         op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kQuerySetting{"QuerySetting", Family::Query, Core, "/core.SettingService/Query", Request::Query, {},
                              op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryApp{"QueryApp", Family::Query, Core, "/core.AppService/Query", Request::Query, {},
                          op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetApp{"GetApp", Family::Get, Core, "/core.AppService/Get", Request::GetOrDelete, {}, op::Shape::Core,
                        op::Metadata::Project, Decode::IfGiven};
const Operation kQuerySystemVariable{"QuerySystemVariable", Family::Query, Core, "/core.SystemVariableService/Query",
                                     Request::Query, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetSystemVariable{"GetSystemVariable", Family::Get, Core, "/core.SystemVariableService/Get",
                                   Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteSystemVariable{"DeleteSystemVariable", Family::Delete, Core,
                                      "/core.SystemVariableService/Delete", Request::GetOrDelete, {}, op::Shape::Core,
                                      op::Metadata::Project, Decode::Always};
const Operation kUpdateSystemVariable{"UpdateSystemVariable", Family::Update, Core,
                                      "/core.SystemVariableService/Update", Request::Update, {}, op::Shape::Core,
                                      op::Metadata::Project, Decode::Always};
const Operation kReplaceSystemVariable{"ReplaceSystemVariable", Family::Replace, Core,
                                       "/core.SystemVariableService/Replace", Request::Update, {}, op::Shape::Core,
                                       op::Metadata::Project, Decode::Always};
const Operation kCreateSystemVariable{"CreateSystemVariable", Family::Create, Core,
                                      "/core.SystemVariableService/Create", Request::Create, {}, op::Shape::Core,
                                      op::Metadata::Project, Decode::Always};
const Operation kQueryTaskManager{"QueryTaskManager", Family::Query, Core, "/core.TaskManagerService/Query",
                                  Request::Query, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetTaskManager{"GetTaskManager", Family::Get, Core, "/core.TaskManagerService/Get",
                                Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteTaskManager{"DeleteTaskManager", Family::Delete, Core, "/core.TaskManagerService/Delete",
                                   Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateTaskManager{"UpdateTaskManager", Family::Update, Core, "/core.TaskManagerService/Update",
                                   Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceTaskManager{"ReplaceTaskManager", Family::Replace, Core, "/core.TaskManagerService/Replace",
                                    Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateTaskManager{"CreateTaskManager", Family::Create, Core, "/core.TaskManagerService/Create",
                                   Request::Create, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateDashboard{"CreateDashboard", Family::Create, Core, "/core.DashboardService/Create",
                                 Request::Create, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryDashboard{"QueryDashboard", Family::CountedQuery, Core, "/core.DashboardService/Query",
                                Request::Query, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& CoreOtherOperations() {
  static const std::vector<const Operation*> rows{&kCreateMessage,
                                                  &kQueryMessage,
                                                  &kGetLog,
                                                  &kQueryLog,
                                                  &kPostLatest,
                                                  &kGetQuery,
                                                  &kPostQuery,
                                                  &kQueryRole,
                                                  &kGetRole,
                                                  &kFindTableDataDeptByDeptIDs,
                                                  &kUpdateManyTableData,
                                                  &kGetWarningFilterIDs,
                                                  &kQueryTableDataByDB,
                                                  &kGetTableDataByDB,
                                                  &kDeleteTableDataByDB,
                                                  &kDeleteManyTableDataByDB,
                                                  &kUpdateTableDataByDB,
                                                  &kReplaceTableDataByDB,
                                                  &kCreateTableDataByDB,
                                                  &kCreateManyTableDataByDB,
                                                  &kUpdateManyTableDataByDB,
                                                  &kQueryCatalog,
                                                  &kGetCatalog,
                                                  &kQueryDept,
                                                  &kGetDept,
                                                  &kQuerySetting,
                                                  &kQueryApp,
                                                  &kGetApp,
                                                  &kQuerySystemVariable,
                                                  &kGetSystemVariable,
                                                  &kDeleteSystemVariable,
                                                  &kUpdateSystemVariable,
                                                  &kReplaceSystemVariable,
                                                  &kCreateSystemVariable,
                                                  &kQueryTaskManager,
                                                  &kGetTaskManager,
                                                  &kDeleteTaskManager,
                                                  &kUpdateTaskManager,
                                                  &kReplaceTaskManager,
                                                  &kCreateTaskManager,
                                                  &kCreateDashboard,
                                                  &kQueryDashboard};
  return rows;
}
}  // namespace op

void Client::CreateMessage(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateMessage, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

std::int64_t Client::QueryMessage(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryMessage, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::string Client::GetLog(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetLog, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

std::int64_t Client::QueryLog(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryLog, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

void Client::PostLatest(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kPostLatest, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::GetQuery(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kGetQuery, ctx, projectId, {{}, {}, {}, query, {}, result});
}

void Client::PostQuery(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kPostQuery, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::QueryRole(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryRole, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetRole(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetRole, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, In ids, Out result) const {
  op::Run(*this, kFindTableDataDeptByDeptIDs, ctx, projectId, {{}, {}, {}, ids, {}, result});
}

void Client::UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 In query, In updateData, Out result) const {
  op::Run(*this, kUpdateManyTableData, ctx, projectId, {tableName, {}, {}, query, updateData, result});
}

void Client::GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                                 Out result) const {
  op::Run(*this, kGetWarningFilterIDs, ctx, projectId, {{}, {}, token, {}, {}, result});
}

std::int64_t Client::QueryTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                        In query, Out result) const {
  return op::Run(*this, kQueryTableDataByDB, ctx, projectId, {tableName, {}, {}, query, {}, result}).Count;
}

std::string Client::GetTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                     const std::string& id, Out result) const {
  return op::Run(*this, kGetTableDataByDB, ctx, projectId, {tableName, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, Out result) const {
  op::Run(*this, kDeleteTableDataByDB, ctx, projectId, {tableName, id, {}, {}, {}, result});
}

void Client::DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                     In query, Out result) const {
  op::Run(*this, kDeleteManyTableDataByDB, ctx, projectId, {tableName, {}, {}, query, {}, result});
}

void Client::UpdateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, In updateData, Out result) const {
  op::Run(*this, kUpdateTableDataByDB, ctx, projectId, {tableName, id, {}, {}, updateData, result});
}

void Client::ReplaceTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                  const std::string& id, In updateData, Out result) const {
  op::Run(*this, kReplaceTableDataByDB, ctx, projectId, {tableName, id, {}, {}, updateData, result});
}

void Client::CreateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 In createData, Out result) const {
  op::Run(*this, kCreateTableDataByDB, ctx, projectId, {tableName, {}, {}, {}, createData, result});
}

void Client::CreateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                     In createData, Out result) const {
  op::Run(*this, kCreateManyTableDataByDB, ctx, projectId, {tableName, {}, {}, {}, createData, result});
}

void Client::UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                     In updateDataList, Out result) const {
  op::Run(*this, kUpdateManyTableDataByDB, ctx, projectId, {tableName, {}, {}, {}, updateDataList, result});
}

void Client::QueryCatalog(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryCatalog, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                               Out result) const {
  return op::Run(*this, kGetCatalog, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::QueryDept(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryDept, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetDept(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetDept, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::QuerySetting(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQuerySetting, ctx, projectId, {{}, {}, {}, query, {}, result});
}

void Client::QueryApp(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryApp, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetApp(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetApp, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::QuerySystemVariable(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQuerySystemVariable, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                      Out result) const {
  return op::Run(*this, kGetSystemVariable, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                  Out result) const {
  op::Run(*this, kDeleteSystemVariable, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                  In updateData, Out result) const {
  op::Run(*this, kUpdateSystemVariable, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                   In updateData, Out result) const {
  op::Run(*this, kReplaceSystemVariable, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::CreateSystemVariable(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateSystemVariable, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::QueryTaskManager(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryTaskManager, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                   Out result) const {
  return op::Run(*this, kGetTaskManager, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                               Out result) const {
  op::Run(*this, kDeleteTaskManager, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                               Out result) const {
  op::Run(*this, kUpdateTaskManager, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                                Out result) const {
  op::Run(*this, kReplaceTaskManager, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::CreateTaskManager(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateTaskManager, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::CreateDashboard(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateDashboard, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

std::int64_t Client::QueryDashboard(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryDashboard, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

}  // namespace apiclient
