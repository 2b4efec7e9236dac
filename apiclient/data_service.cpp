// The data service's data group and data interface operations: rows of the
// call engine, and the proxied data interface call.
#include "apiclient/client.h"
#include "apiclient/dataservice/client.h"
#include "dataService/ds.pb.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* DataService(const Client& c) { return c.DataServiceClient.get(); }

// clang-format off
const Operation kQueryDataGroup{"QueryDataGroup", Family::CountedQuery, DataService,
                                "/dataService.DataGroupService/Query", Request::Query, {}, op::Shape::Service,
                                op::Metadata::Project, Decode::Always};
const Operation kCreateDataGroups{"CreateDataGroups", Family::Create, DataService,
                                  "/dataService.DataGroupService/CreateMany", Request::Create, {}, op::Shape::Service,
                                  op::Metadata::Project, Decode::None};
const Operation kReplaceDataGroup{"ReplaceDataGroup", Family::Replace, DataService,
                                  "/dataService.DataGroupService/Replace", Request::Update,
                                  {{Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "marshal 更新数据错误,%s"}},
                                  op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kUpdateDataGroup{"UpdateDataGroup", Family::Update, DataService, "/dataService.DataGroupService/Update",
                                 Request::Update,
                                 {{Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "marshal 更新数据错误,%s"}},
                                 op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kDeleteDataGroup{"DeleteDataGroup", Family::Delete, DataService, "/dataService.DataGroupService/Delete",
                                 Request::GetOrDelete, {{Step::Stub}}, op::Shape::Service, op::Metadata::Project,
                                 Decode::None};
const Operation kDeleteManyDataGroups{"DeleteManyDataGroups", Family::CountedQuery, DataService,
                                      "/dataService.DataGroupService/DeleteMany", Request::Query, {},
                                      op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kQueryDataInterface{"QueryDataInterface", Family::CountedQuery, DataService,
                                    "/dataService.DataInterfaceService/Query", Request::Query, {}, op::Shape::Service,
                                    op::Metadata::Project, Decode::Always};
const Operation kCreateDataInterfaces{"CreateDataInterfaces", Family::Create, DataService,
                                      "/dataService.DataInterfaceService/CreateMany", Request::Create, {},
                                      op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kReplaceDataInterface{"ReplaceDataInterface", Family::Replace, DataService,
                                      "/dataService.DataInterfaceService/Replace", Request::Update,
                                      {{Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "marshal 更新数据错误,%s"}},
                                      op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kUpdateDataInterface{"UpdateDataInterface", Family::Update, DataService,
                                     "/dataService.DataInterfaceService/Update", Request::Update,
                                     {{Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "marshal 更新数据错误,%s"}},
                                     op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kDeleteDataInterface{"DeleteDataInterface", Family::Delete, DataService,
                                     "/dataService.DataInterfaceService/Delete", Request::GetOrDelete, {{Step::Stub}},
                                     op::Shape::Service, op::Metadata::Project, Decode::None};
const Operation kDeleteManyDataInterfaces{"DeleteManyDataInterfaces", Family::CountedQuery, DataService,
                                          "/dataService.DataInterfaceService/DeleteMany", Request::Query, {},
                                          op::Shape::Service, op::Metadata::Project, Decode::None};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& DataServiceOperations() {
  static const std::vector<const Operation*> rows{
      &kQueryDataGroup,       &kCreateDataGroups,     &kReplaceDataGroup,    &kUpdateDataGroup,
      &kDeleteDataGroup,      &kDeleteManyDataGroups, &kQueryDataInterface,  &kCreateDataInterfaces,
      &kReplaceDataInterface, &kUpdateDataInterface,  &kDeleteDataInterface, &kDeleteManyDataInterfaces};
  return rows;
}
}  // namespace op

std::int64_t Client::QueryDataGroup(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryDataGroup, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::int64_t Client::CreateDataGroups(const Context& ctx, const std::string& projectId, In createData,
                                      Out result) const {
  return op::Run(*this, kCreateDataGroups, ctx, projectId, {{}, {}, {}, {}, createData, result}).Count;
}

void Client::ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                              In createData) const {
  op::Run(*this, kReplaceDataGroup, ctx, projectId, {{}, id, {}, {}, createData, {}});
}

void Client::UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                             In createData) const {
  op::Run(*this, kUpdateDataGroup, ctx, projectId, {{}, id, {}, {}, createData, {}});
}

void Client::DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id) const {
  op::Run(*this, kDeleteDataGroup, ctx, projectId, {{}, id, {}, {}, {}, {}});
}

std::int64_t Client::DeleteManyDataGroups(const Context& ctx, const std::string& projectId, In filter) const {
  return op::Run(*this, kDeleteManyDataGroups, ctx, projectId, {{}, {}, {}, filter, {}, {}}).Count;
}

std::int64_t Client::QueryDataInterface(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryDataInterface, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::int64_t Client::CreateDataInterfaces(const Context& ctx, const std::string& projectId, In createData,
                                          Out result) const {
  return op::Run(*this, kCreateDataInterfaces, ctx, projectId, {{}, {}, {}, {}, createData, result}).Count;
}

void Client::ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                  In createData) const {
  op::Run(*this, kReplaceDataInterface, ctx, projectId, {{}, id, {}, {}, createData, {}});
}

void Client::UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                 In createData) const {
  op::Run(*this, kUpdateDataInterface, ctx, projectId, {{}, id, {}, {}, createData, {}});
}

void Client::DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id) const {
  op::Run(*this, kDeleteDataInterface, ctx, projectId, {{}, id, {}, {}, {}, {}});
}

std::int64_t Client::DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, In filter) const {
  return op::Run(*this, kDeleteManyDataInterfaces, ctx, projectId, {{}, {}, {}, filter, {}, {}}).Count;
}

ProxyResult Client::DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                       In data) const {
  using errors::NewMsg;
  if (key.empty()) throw NewMsg("key为空");
  if (!data.Present()) throw NewMsg("请求数据为空");
  const auto connection = op::Stub(*this, DataService);
  ::dataService::Request request;
  try {
    request.set_data(data.Encode());
  } catch (const std::exception& e) {
    throw NewMsg("序列化请求数据错误,%s", std::string(e.what()));
  }
  request.set_key(key);
  ::dataService::ProxyResponse reply;
  try {
    op::Call(*connection, "/dataService.DataService/Proxy", ctx,
             {{"x-request-project", projectId.empty() ? "default" : projectId}}, request, reply);
  } catch (const std::exception& e) {
    throw NewMsg("请求错误, %s", std::string(e.what()));
  }
  if (!reply.status()) {
    throw service::errors::New400Response(reply.code(), "响应不成功, %s, %s", reply.info(), reply.detail());
  }
  const auto bytes = [](const std::string& b) { return service::json::Bytes(b.begin(), b.end()); };
  return ProxyResult{reply.http_code(), bytes(reply.headers()), bytes(reply.result())};
}

}  // namespace apiclient
