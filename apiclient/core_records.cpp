// The core service's user, log, table-schema and table-record operations:
// rows of the call engine.
#include "apiclient/apitransport/apitransport.h"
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
const Operation kQueryUser{"QueryUser", Family::Query, Core, "/core.UserService/Query", Request::Query, {},
                           op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetUser{"GetUser", Family::Get, Core, "/core.UserService/Get", Request::GetOrDelete, {},
                         op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteUser{"DeleteUser", Family::Delete, Core, "/core.UserService/Delete", Request::GetOrDelete, {},
                            op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateUser{"UpdateUser", Family::Update, Core, "/core.UserService/Update", Request::Update, {},
                            op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceUser{"ReplaceUser", Family::Replace, Core, "/core.UserService/Replace", Request::Update, {},
                             op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateLog{"CreateLog", Family::Create, Core, "/core.LogService/Create", Request::Create, {},
                           op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateUser{"CreateUser", Family::Create, Core, "/core.UserService/Create", Request::Create, {},
                            op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kStatsQuery{"StatsQuery", Family::Query, Core, "/core.TableSchemaService/StatsQuery", Request::Query,
                            {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryTableSchema{"QueryTableSchema", Family::Query, Core, "/core.TableSchemaService/Query",
                                  Request::Query, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetCurrentUserInfo{"GetCurrentUserInfo", Family::Query, Core, "/core.UserService/GetCurrentUserInfo",
                                    Request::LoginUser, {{Step::CheckToken, "token is empty"}, {Step::Stub}},
                                    op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryTableSchemaDeviceByDriverAndGroup{"QueryTableSchemaDeviceByDriverAndGroup", Family::Query, Core,
                                                        "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
                                                        Request::GetDevice, {{Step::CheckGroup}, {Step::Stub}},
                                                        op::Shape::Core, op::Metadata::Project, Decode::Always,
                                                        op::Transport::Stack, "响应不成功,%s", "解析请求结果错误,%s"};
const Operation kQueryOnlyTableSchemaDeviceByDriverAndGroup{"QueryOnlyTableSchemaDeviceByDriverAndGroup", Family::Query,
                                                            Core,
                                                            "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
                                                            Request::GetDevice, {{Step::CheckGroup}, {Step::Stub}},
                                                            op::Shape::Core, op::Metadata::Project, Decode::Always,
                                                            op::Transport::Stack, nullptr, "解析请求结果错误,%s"};
const Operation kFindDevice{"FindDevice", Family::Query, Core, "/core.TableSchemaService/FindDevice",
                            Request::GetDataDevice, {{Step::CheckGroup}, {Step::CheckId, "设备ID为空"}, {Step::Stub}},
                            op::Shape::Core, op::Metadata::Project, Decode::Always, op::Transport::Stack, nullptr,
                            "解析请求结果错误,%s"};
const Operation kQueryEmulator{"QueryEmulator", Family::Query, Core, "/core.TableSchemaService/QueryEmulator",
                               Request::Query, {{Step::Stub}}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetTableSchema{"GetTableSchema", Family::Get, Core, "/core.TableSchemaService/Get",
                                Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteTableSchema{"DeleteTableSchema", Family::Delete, Core, "/core.TableSchemaService/Delete",
                                   Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateTableSchema{"UpdateTableSchema", Family::Update, Core, "/core.TableSchemaService/Update",
                                   Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceTableSchema{"ReplaceTableSchema", Family::Replace, Core, "/core.TableSchemaService/Replace",
                                    Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateTableSchema{"CreateTableSchema", Family::Create, Core, "/core.TableSchemaService/Create",
                                   Request::Create, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryTableRecord{"QueryTableRecord", Family::CountedQuery, Core, "/core.TableRecordService/Query",
                                  Request::Query, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kGetTableRecord{"GetTableRecord", Family::Get, Core, "/core.TableRecordService/Get",
                                Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteTableRecord{"DeleteTableRecord", Family::Delete, Core, "/core.TableRecordService/Delete",
                                   Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateTableRecord{"UpdateTableRecord", Family::Update, Core, "/core.TableRecordService/Update",
                                   Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceTableRecord{"ReplaceTableRecord", Family::Replace, Core, "/core.TableRecordService/Replace",
                                    Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kCreateTableRecord{"CreateTableRecord", Family::Create, Core, "/core.TableRecordService/Create",
                                   Request::Create, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& CoreRecordOperations() {
  static const std::vector<const Operation*> rows{&kQueryUser,
                                                  &kGetUser,
                                                  &kDeleteUser,
                                                  &kUpdateUser,
                                                  &kReplaceUser,
                                                  &kCreateLog,
                                                  &kCreateUser,
                                                  &kStatsQuery,
                                                  &kQueryTableSchema,
                                                  &kGetCurrentUserInfo,
                                                  &kQueryTableSchemaDeviceByDriverAndGroup,
                                                  &kQueryOnlyTableSchemaDeviceByDriverAndGroup,
                                                  &kFindDevice,
                                                  &kQueryEmulator,
                                                  &kGetTableSchema,
                                                  &kDeleteTableSchema,
                                                  &kUpdateTableSchema,
                                                  &kReplaceTableSchema,
                                                  &kCreateTableSchema,
                                                  &kQueryTableRecord,
                                                  &kGetTableRecord,
                                                  &kDeleteTableRecord,
                                                  &kUpdateTableRecord,
                                                  &kReplaceTableRecord,
                                                  &kCreateTableRecord};
  return rows;
}
}  // namespace op

void Client::QueryUser(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryUser, ctx, projectId, {{}, {}, {}, query, {}, result});
}

std::string Client::GetUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetUser, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  op::Run(*this, kDeleteUser, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                        Out result) const {
  op::Run(*this, kUpdateUser, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const {
  op::Run(*this, kReplaceUser, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::CreateLog(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateLog, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::CreateUser(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateUser, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::StatsQuery(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kStatsQuery, ctx, projectId, {{}, {}, {}, query, {}, result});
}

void Client::QueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const {
  op::Run(*this, kQueryTableSchema, ctx, projectId, {{}, {}, {}, query, {}, result});
}

void Client::GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                                Out result) const {
  op::Run(*this, kGetCurrentUserInfo, ctx, projectId, {{}, {}, token, {}, {}, result});
}

void Client::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                    const std::string& driverId, const std::string& groupId,
                                                    Out result) const {
  op::Run(*this, kQueryTableSchemaDeviceByDriverAndGroup, ctx, projectId,
          {{}, {}, {}, {}, {}, result, groupId, driverId});
}

void Client::QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                        const std::string& driverId, const std::string& groupId,
                                                        Out result) const {
  op::Run(*this, kQueryOnlyTableSchemaDeviceByDriverAndGroup, ctx, projectId,
          {{}, {}, {}, {}, {}, result, groupId, driverId});
}

void Client::FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                        const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                        Out result) const {
  op::Run(*this, kFindDevice, ctx, projectId, {tableId, deviceId, {}, {}, {}, result, groupId, driverId});
}

void Client::QueryEmulator(const Context& ctx, const std::string& projectId, Out result) const {
  op::Run(*this, kQueryEmulator, ctx, projectId, {{}, {}, {}, {}, {}, result});
}

std::string Client::GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                   Out result) const {
  return op::Run(*this, kGetTableSchema, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                               Out result) const {
  op::Run(*this, kDeleteTableSchema, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                               Out result) const {
  op::Run(*this, kUpdateTableSchema, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                                Out result) const {
  op::Run(*this, kReplaceTableSchema, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::CreateTableSchema(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateTableSchema, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

std::int64_t Client::QueryTableRecord(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryTableRecord, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::string Client::GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                   Out result) const {
  return op::Run(*this, kGetTableRecord, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                               Out result) const {
  op::Run(*this, kDeleteTableRecord, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                               Out result) const {
  op::Run(*this, kUpdateTableRecord, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                                Out result) const {
  op::Run(*this, kReplaceTableRecord, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::CreateTableRecord(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateTableRecord, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::RestQueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const {
  apitransport::Transport transport;
  transport.ReqHeader["x-request-project"] = projectId.empty() ? "default" : projectId;
  op::RestGet(CoreClient.get(), apitransport::NewClientContext(ctx, std::move(transport)), "/core/t/schema", query,
              result);
}

}  // namespace apiclient
