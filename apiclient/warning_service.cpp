// The warning service's warning and rule operations: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/warning/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Warning(const Client& c) { return c.WarningClient.get(); }

// clang-format off
const Operation kQueryWarn{"QueryWarn", Family::CountedQuery, Warning, "/warning.WarnService/Query",
                           Request::QueryWarning, {{Step::EncodeQuery}, {Step::Stub}, {Step::SendToken}},
                           op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kGetWarn{"GetWarn", Family::Get, Warning, "/warning.WarnService/Get", Request::GetWarning, {},
                         op::Shape::Service, op::Metadata::Project, Decode::IfGiven};
const Operation kCreateWarn{"CreateWarn", Family::Create, Warning, "/warning.WarnService/Create", Request::Create,
                            {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                            op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateWarn{"BatchCreateWarn", Family::Create, Warning, "/warning.WarnService/BatchCreate",
                                 Request::Create,
                                 {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                 op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kQueryRule{"QueryRule", Family::CountedQuery, Warning, "/warning.RuleService/Query", Request::Query, {},
                           op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateRule{"BatchCreateRule", Family::Create, Warning, "/warning.RuleService/BatchCreate",
                                 Request::Create,
                                 {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                 op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kDeleteRule{"DeleteRule", Family::Delete, Warning, "/warning.RuleService/Delete", Request::GetOrDelete,
                            {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateRule{"UpdateRule", Family::Update, Warning, "/warning.RuleService/Update", Request::Update, {},
                            op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceRule{"ReplaceRule", Family::Replace, Warning, "/warning.RuleService/Replace", Request::Update,
                             {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& WarningOperations() {
  static const std::vector<const Operation*> rows{&kQueryWarn,       &kGetWarn,    &kCreateWarn,
                                                  &kBatchCreateWarn, &kQueryRule,  &kBatchCreateRule,
                                                  &kDeleteRule,      &kUpdateRule, &kReplaceRule};
  return rows;
}
}  // namespace op

std::int64_t Client::QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                               const std::string& archive, In query, Out result) const {
  return op::Run(*this, kQueryWarn, ctx, projectId, {{}, {}, token, query, {}, result, {}, {}, {}, archive}).Count;
}

std::string Client::GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                            const std::string& id, Out result) const {
  return op::Run(*this, kGetWarn, ctx, projectId, {{}, id, {}, {}, {}, result, {}, {}, {}, archive}).Bytes;
}

void Client::CreateWarn(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateWarn, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::BatchCreateWarn(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateWarn, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

std::int64_t Client::QueryRule(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryRule, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

void Client::BatchCreateRule(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateRule, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  op::Run(*this, kDeleteRule, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                        Out result) const {
  op::Run(*this, kUpdateRule, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                         Out result) const {
  op::Run(*this, kReplaceRule, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

}  // namespace apiclient
