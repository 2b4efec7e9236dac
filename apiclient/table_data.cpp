// The core service's table-data, tag and command operations, and the
// administrator check: rows of the call engine.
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

const Operation kQueryTableData{"QueryTableData", Family::CountedQuery, Core, "/core.TableDataService/Query",
                                Request::QueryData, {{Step::CheckTable}, {Step::Stub}, {Step::EncodeQuery}},
                                op::Shape::Core, op::Metadata::Project, Decode::SkipEmpty};
const Operation kQueryTableDataByTableId{"QueryTableDataByTableId", Family::Query, Core,
                                         "/core.TableDataService/QueryByTableId", Request::QueryData,
                                         {{Step::CheckTable, "记录id为空"}, {Step::Stub}, {Step::EncodeQuery}}};
const Operation kGetTableData{"GetTableData", Family::Get, Core, "/core.TableDataService/Get",
                              Request::GetOrDeleteData, {{Step::CheckTable}, {Step::CheckId}, {Step::Stub}},
                              op::Shape::Core, op::Metadata::Project, Decode::IfGiven};
const Operation kDeleteTableData{"DeleteTableData", Family::Delete, Core, "/core.TableDataService/Delete",
                                 Request::GetOrDeleteData, {{Step::CheckTable}, {Step::CheckId}, {Step::Stub}}};
const Operation kDeleteManyTableData{"DeleteManyTableData", Family::Query, Core,
                                     "/core.TableDataService/DeleteMany", Request::QueryData,
                                     {{Step::EncodeQuery}, {Step::CheckTable}, {Step::Stub}}};
const Operation kUpdateTableData{
    "UpdateTableData", Family::Update, Core, "/core.TableDataService/Update", Request::UpdateData,
    {{Step::CheckTable}, {Step::CheckUpdateData}, {Step::CheckId}, {Step::Stub}, {Step::EncodeUpdate}}};
const Operation kReplaceTableData{
    "ReplaceTableData", Family::Replace, Core, "/core.TableDataService/Replace", Request::UpdateData,
    {{Step::CheckUpdateData}, {Step::CheckTable}, {Step::CheckId}, {Step::Stub}, {Step::EncodeUpdate}}};
const Operation kCreateTableData{"CreateTableData", Family::Create, Core, "/core.TableDataService/Create",
                                 Request::CreateData,
                                 {{Step::CheckTable}, {Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate}}};
const Operation kCreateManyTableData{
    "CreateManyTableData", Family::Create, Core, "/core.TableDataService/CreateMany", Request::CreateData,
    {{Step::CheckTable}, {Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate}}};
const Operation kFindTagByID{"FindTagByID", Family::Get, Core, "/core.TableDataService/FindTagByID",
                             Request::GetOrDeleteData,
                             {{Step::CheckTable}, {Step::CheckId, "设备id为空"}, {Step::Stub}}, op::Shape::Core,
                             op::Metadata::Project, Decode::IfGiven};
const Operation kFindTableCommandById{"FindTableCommandById", Family::Delete, Core,
                                      "/core.TableSchemaService/FindCommandByID", Request::GetOrDelete,
                                      {{Step::CheckId}, {Step::Stub}}};
const Operation kFindTableDataCommandById{"FindTableDataCommandById", Family::Delete, Core,
                                          "/core.TableDataService/FindCommandByID", Request::GetOrDeleteData,
                                          {{Step::CheckTableOrId}, {Step::Stub}}};
const Operation kAdminRoleCheck{"AdminRoleCheck", Family::Query, Core, "/core.RoleService/AdminRoleCheck",
                                Request::Empty, {{Step::CheckToken}, {Step::Stub}}};

}  // namespace

namespace op {
const std::vector<const Operation*>& TableDataOperations() {
  static const std::vector<const Operation*> rows{
      &kQueryTableData,    &kQueryTableDataByTableId, &kGetTableData,         &kDeleteTableData,
      &kDeleteManyTableData, &kUpdateTableData,       &kReplaceTableData,     &kCreateTableData,
      &kCreateManyTableData, &kFindTagByID,           &kFindTableCommandById, &kFindTableDataCommandById,
      &kAdminRoleCheck};
  return rows;
}
}  // namespace op

std::int64_t Client::QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                    In query, Out result) const {
  return op::Run(*this, kQueryTableData, ctx, projectId, {tableName, {}, {}, query, {}, result}).Count;
}

void Client::QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                     In query, Out result) const {
  op::Run(*this, kQueryTableDataByTableId, ctx, projectId, {tableId, {}, {}, query, {}, result});
}

std::string Client::GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, Out result) const {
  return op::Run(*this, kGetTableData, ctx, projectId, {tableName, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const std::string& id, Out result) const {
  op::Run(*this, kDeleteTableData, ctx, projectId, {tableName, id, {}, {}, {}, result});
}

void Client::DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 In query, Out result) const {
  op::Run(*this, kDeleteManyTableData, ctx, projectId, {tableName, {}, {}, query, {}, result});
}

void Client::UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const std::string& id, In updateData, Out result) const {
  op::Run(*this, kUpdateTableData, ctx, projectId, {tableName, id, {}, {}, updateData, result});
}

void Client::ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                              const std::string& id, In updateData, Out result) const {
  op::Run(*this, kReplaceTableData, ctx, projectId, {tableName, id, {}, {}, updateData, result});
}

void Client::CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             In createData, Out result) const {
  op::Run(*this, kCreateTableData, ctx, projectId, {tableName, {}, {}, {}, createData, result});
}

void Client::CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 In createData, Out result) const {
  op::Run(*this, kCreateManyTableData, ctx, projectId, {tableName, {}, {}, {}, createData, result});
}

std::string Client::FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, Out result) const {
  return op::Run(*this, kFindTagByID, ctx, projectId, {tableId, id, {}, {}, {}, result}).Bytes;
}

void Client::FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                                  Out result) const {
  op::Run(*this, kFindTableCommandById, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                      const std::string& id, Out result) const {
  op::Run(*this, kFindTableDataCommandById, ctx, projectId, {tableId, id, {}, {}, {}, result});
}

void Client::AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                            Out result) const {
  op::Run(*this, kAdminRoleCheck, ctx, projectId, {{}, {}, token, {}, {}, result});
}

}  // namespace apiclient
