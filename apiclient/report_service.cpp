// The report service's report and report copy operations: rows of the call
// engine.
#include "apiclient/client.h"
#include "apiclient/report/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Report(const Client& c) { return c.ReportClient.get(); }

// clang-format off
const Operation kQueryReport{"QueryReport", Family::CountedQuery, Report, "/report.ReportService/Query", Request::Query,
                             {}, op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kGetReport{"GetReport", Family::Get, Report, "/report.ReportService/Get", Request::GetOrDelete, {},
                           op::Shape::Service, op::Metadata::Project, Decode::IfGiven};
const Operation kCreateReport{"CreateReport", Family::Create, Report, "/report.ReportService/Create", Request::Create,
                              {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                              op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateReport{"BatchCreateReport", Family::Create, Report, "/report.ReportService/BatchCreate",
                                   Request::Create,
                                   {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                   op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kDeleteReport{"DeleteReport", Family::Delete, Report, "/report.ReportService/Delete",
                              Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateReport{"UpdateReport", Family::Update, Report, "/report.ReportService/Update", Request::Update,
                              {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceReport{"ReplaceReport", Family::Replace, Report, "/report.ReportService/Replace",
                               Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kQueryReportCopy{"QueryReportCopy", Family::CountedQuery, Report, "/report.ReportCopyService/Query",
                                 Request::Query, {}, op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kBatchCreateReportCopy{"BatchCreateReportCopy", Family::Create, Report,
                                       "/report.ReportCopyService/BatchCreate", Request::Create,
                                       {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                                       op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kDeleteReportCopy{"DeleteReportCopy", Family::Delete, Report, "/report.ReportCopyService/Delete",
                                  Request::GetOrDelete, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kUpdateReportCopy{"UpdateReportCopy", Family::Update, Report, "/report.ReportCopyService/Update",
                                  Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
const Operation kReplaceReportCopy{"ReplaceReportCopy", Family::Replace, Report, "/report.ReportCopyService/Replace",
                                   Request::Update, {}, op::Shape::Core, op::Metadata::Project, Decode::Always};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& ReportOperations() {
  static const std::vector<const Operation*> rows{&kQueryReport,       &kGetReport,        &kCreateReport,
                                                  &kBatchCreateReport, &kDeleteReport,     &kUpdateReport,
                                                  &kReplaceReport,     &kQueryReportCopy,  &kBatchCreateReportCopy,
                                                  &kDeleteReportCopy,  &kUpdateReportCopy, &kReplaceReportCopy};
  return rows;
}
}  // namespace op

std::int64_t Client::QueryReport(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryReport, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

std::string Client::GetReport(const Context& ctx, const std::string& projectId, const std::string& id,
                              Out result) const {
  return op::Run(*this, kGetReport, ctx, projectId, {{}, id, {}, {}, {}, result}).Bytes;
}

void Client::CreateReport(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kCreateReport, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::BatchCreateReport(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateReport, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result) const {
  op::Run(*this, kDeleteReport, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                          Out result) const {
  op::Run(*this, kUpdateReport, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                           Out result) const {
  op::Run(*this, kReplaceReport, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

std::int64_t Client::QueryReportCopy(const Context& ctx, const std::string& projectId, In query, Out result) const {
  return op::Run(*this, kQueryReportCopy, ctx, projectId, {{}, {}, {}, query, {}, result}).Count;
}

void Client::BatchCreateReportCopy(const Context& ctx, const std::string& projectId, In createData, Out result) const {
  op::Run(*this, kBatchCreateReportCopy, ctx, projectId, {{}, {}, {}, {}, createData, result});
}

void Client::DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                              Out result) const {
  op::Run(*this, kDeleteReportCopy, ctx, projectId, {{}, id, {}, {}, {}, result});
}

void Client::UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                              Out result) const {
  op::Run(*this, kUpdateReportCopy, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

void Client::ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, In updateData,
                               Out result) const {
  op::Run(*this, kReplaceReportCopy, ctx, projectId, {{}, id, {}, {}, updateData, result});
}

}  // namespace apiclient
