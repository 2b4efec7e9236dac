// The flow service's flow task, flow and trigger record operations: rows of
// the call engine.
#include "apiclient/client.h"
#include "apiclient/flow/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Flow(const Client& c) { return c.FlowClient.get(); }

// clang-format off
const Operation kCreateFlowTask{"CreateFlowTask", Family::Create, Flow, "/flow.FlowTaskService/Create", Request::Create,
                                {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kGetFlowTask{"GetFlowTask", Family::Get, Flow, "/flow.FlowTaskService/Get", Request::GetOrDelete, {},
                             op::Shape::Service, op::Metadata::Project, Decode::IfGiven};
const Operation kQueryFlowTask{"QueryFlowTask", Family::CountedQuery, Flow, "/flow.FlowTaskService/Query",
                               Request::Query, {}, op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateFlowTask{"BatchCreateFlowTask", Family::Create, Flow, "/flow.FlowTaskService/BatchCreate",
                                     Request::Create,
                                     {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                     op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kDeleteFlowTask{"DeleteFlowTask", Family::Delete, Flow, "/flow.FlowTaskService/Delete",
                                Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateFlowTask{"UpdateFlowTask", Family::Update, Flow, "/flow.FlowTaskService/Update", Request::Update,
                                {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateFlowTaskFilter{"UpdateFlowTaskFilter", Family::Update, Flow,
                                      "/flow.FlowTaskService/UpdateFilter", Request::UpdateFilter,
                                      {{Step::EncodeQuery}, {Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate}},
                                      op::Shape::Core, op::Metadata::Project, Decode::None};
const Operation kReplaceFlowTask{"ReplaceFlowTask", Family::Replace, Flow, "/flow.FlowTaskService/Replace",
                                 Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryFlow{"QueryFlow", Family::CountedQuery, Flow, "/flow.FlowService/Query", Request::Query, {},
                           op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kGetFlow{"GetFlow", Family::Get, Flow, "/flow.FlowService/Get", Request::GetOrDelete, {},
                         op::Shape::Service, op::Metadata::Project, Decode::IfGiven};
const Operation kUpdateFlow{"UpdateFlow", Family::Update, Flow, "/flow.FlowService/Update", Request::Update,
                            {{Step::CheckId}, {Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate, "序列化更新数据为空"}},
                            op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateFlow{"BatchCreateFlow", Family::Create, Flow, "/flow.FlowService/BatchCreate",
                                 Request::Create,
                                 {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                 op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kCreateFlowTriggerRecord{"CreateFlowTriggerRecord", Family::Create, Flow,
                                         "/flow.FlowTriggerRecordService/Create", Request::Create,
                                         {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                         op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kDeleteFlow{"DeleteFlow", Family::Delete, Flow, "/flow.FlowService/Delete", Request::GetOrDelete, {},
                            op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceFlow{"ReplaceFlow", Family::Replace, Flow, "/flow.FlowService/Replace", Request::Update, {},
                             op::Shape::Core, op::Metadata::Project, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& FlowOperations() {
  static const std::vector<const Operation*> rows{
      &kCreateFlowTask, &kGetFlowTask,          &kQueryFlowTask,           &kBatchCreateFlowTask, &kDeleteFlowTask,
      &kUpdateFlowTask, &kUpdateFlowTaskFilter, &kReplaceFlowTask,         &kQueryFlow,           &kGetFlow,
      &kUpdateFlow,     &kBatchCreateFlow,      &kCreateFlowTriggerRecord, &kDeleteFlow,          &kReplaceFlow};
  return rows;
}
}  // namespace op

void Client::CreateFlowTask(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateFlowTask, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

std::string Client::GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                                Out result) const {
  return op::Run(*this, kGetFlowTask, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

std::int64_t Client::QueryFlowTask(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryFlowTask, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

void Client::BatchCreateFlowTask(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateFlowTask, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  op::Run(*this, kDeleteFlowTask, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                            Out result) const {
  op::Run(*this, kUpdateFlowTask, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, In query, In updateData) const {
  op::Run(*this, kUpdateFlowTaskFilter, ctx, projectId, {{}, {}, {}, query, updateData, {}});
}

void Client::ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                             Out result) const {
  op::Run(*this, kReplaceFlowTask, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

std::int64_t Client::QueryFlow(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryFlow, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::string Client::GetFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  return op::Run(*this, kGetFlow, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                        Out result) const {
  op::Run(*this, kUpdateFlow, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::BatchCreateFlow(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateFlow, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, In createData,
                                     Out result) const {
  op::Run(*this, kCreateFlowTriggerRecord, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  op::Run(*this, kDeleteFlow, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const {
  op::Run(*this, kReplaceFlow, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

}  // namespace apiclient
