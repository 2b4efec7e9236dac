// The project-management service's project and setting operations: rows of
// the call engine (no project, the caller's metadata as it is), and the
// project query over REST.
#include "apiclient/client.h"
#include "apiclient/quelt/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Quelt(const Client& c) { return c.QueltClient.get(); }

// clang-format off
const Operation kQueryProject{"QueryProject", Family::Query, Quelt, "/quelt.ProjectService/Query", Request::Query,
                              {{Step::Stub, "获取客户端错误, %s"}, {Step::EncodeQuery}}, op::Shape::Service,
                              op::Metadata::None, Decode::Always, op::Transport::Local, nullptr, nullptr, ", %s"};
const Operation kQueryProjectAvailable{"QueryProjectAvailable", Family::Query, Quelt,
                                       "/quelt.ProjectService/QueryAvailable", Request::Empty,
                                       {{Step::Stub, "获取客户端错误, %s"}}, op::Shape::Service, op::Metadata::None,
                                       Decode::Always, op::Transport::Local, nullptr, nullptr, ", %s"};
const Operation kGetProject{"GetProject", Family::Get, Quelt, "/quelt.ProjectService/Get", Request::GetOrDelete, {},
                            op::Shape::Service, op::Metadata::None, Decode::IfGiven};
const Operation kDeleteProject{"DeleteProject", Family::Delete, Quelt, "/quelt.ProjectService/Delete",
                               Request::GetOrDelete, {}, op::Shape::Service, op::Metadata::None, Decode::Always};
const Operation kUpdateProject{"UpdateProject", Family::Update, Quelt, "/quelt.ProjectService/Update", Request::Update,
                               {{Step::CheckId}, {Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "序列化更新数据为空"}},
                               op::Shape::Service, op::Metadata::None, Decode::Always};
const Operation kReplaceProject{"ReplaceProject", Family::Replace, Quelt, "/quelt.ProjectService/Replace",
                                Request::Update,
                                {{Step::CheckId}, {Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "序列化更新数据为空"}},
                                op::Shape::Service, op::Metadata::None, Decode::Always};
const Operation kCreateProject{"CreateProject", Family::Create, Quelt, "/quelt.ProjectService/Create", Request::Create,
                               {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                               op::Shape::Service, op::Metadata::None, Decode::Always};
const Operation kQueryPmSetting{"QueryPmSetting", Family::Query, Quelt, "/quelt.SettingService/Query", Request::Query,
                                {{Step::Stub, "获取客户端错误, %s"}, {Step::EncodeQuery}}, op::Shape::Service,
                                op::Metadata::None, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& ProjectOperations() {
  static const std::vector<const Operation*> rows{&kQueryProject,  &kQueryProjectAvailable, &kGetProject,
                                                  &kDeleteProject, &kUpdateProject,         &kReplaceProject,
                                                  &kCreateProject, &kQueryPmSetting};
  return rows;
}
}  // namespace op

void Client::QueryProject(const Context& ctx, In query, Out result) const {
  op::Run(*this, kQueryProject, ctx, {}, {{}, {}, {}, query, {}, result});
}

void Client::QueryProjectAvailable(const Context& ctx, Out result) const {
  op::Run(*this, kQueryProjectAvailable, ctx, {}, {{}, {}, {}, {}, {}, result});
}

std::string Client::GetProject(const Context& ctx, const std::string& id, Out result) const {
  return op::Run(*this, kGetProject, ctx, {}, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::DeleteProject(const Context& ctx, const std::string& id, Out result) const {
  op::Run(*this, kDeleteProject, ctx, {}, {{}, id, {}, {}, {}, result});
}

void Client::UpdateProject(const Context& ctx, const std::string& id, In updateData, Out result) const {
  op::Run(*this, kUpdateProject, ctx, {}, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceProject(const Context& ctx, const std::string& id, In updateData, Out result) const {
  op::Run(*this, kReplaceProject, ctx, {}, {{}, id, {}, {}, updateData, result});
}

void Client::CreateProject(const Context& ctx, In createData, Out result) const {
  op::Run(*this, kCreateProject, ctx, {}, {{}, {}, {}, {}, createData, result});
}

void Client::QueryPmSetting(const Context& ctx, In query, Out result) const {
  op::Run(*this, kQueryPmSetting, ctx, {}, {{}, {}, {}, query, {}, result});
}

void Client::RestQueryProject(const Context& ctx, In query, Out result) const {
  op::RestGet(QueltClient.get(), ctx, "/quelt/project", query, result);
}

}  // namespace apiclient
