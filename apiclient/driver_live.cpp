// The driver service's command and proxy operations and the live service's
// stream pull: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/driver/client.h"
#include "apiclient/live/client.h"

namespace apiclient {

namespace {

using op::Decode;
using op::Family;
using op::Operation;
using op::Request;
using op::Step;

conn::Holder* Driver(const Client& c) { return c.DriverClient.get(); }
conn::Holder* Live(const Client& c) { return c.LiveClient.get(); }

// clang-format off
const Operation kBatchCommand{"BatchCommand", Family::Create, Driver, "/driver.DriverService/BatchCommand",
                              Request::Create, {}, op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kChangeCommand{"ChangeCommand", Family::Update, Driver, "/driver.DriverService/ChangeCommand",
                               Request::Update, {{Step::Stub}, {Step::CheckUpdateData}, {Step::EncodeUpdate}},
                               op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kHttpProxy{"HttpProxy", Family::Create, Driver, "/driver.DriverService/HttpProxy", Request::HttpProxy,
                           {{Step::Stub}, {Step::CheckCreateData, "数据为空"}, {Step::EncodeHeaders}, {Step::EncodeCreate, "数据为空"}},
                           op::Shape::Service, op::Metadata::Project, Decode::Always};
const Operation kRtspPull{"RtspPull", Family::Create, Live, "/live.LiveService/Create", Request::Create,
                          {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate, "序列化插入数据为空"}},
                          op::Shape::Service, op::Metadata::Project, Decode::Raw};
// clang-format on

}  // namespace

namespace op {
const std::vector<const Operation*>& DriverLiveOperations() {
  static const std::vector<const Operation*> rows{&kBatchCommand, &kChangeCommand, &kHttpProxy, &kRtspPull};
  return rows;
}
}  // namespace op

void Client::BatchCommand(const Context& ctx, const std::string& projectId, In data, Out result) const {
  op::Run(*this, kBatchCommand, ctx, projectId, {{}, {}, {}, {}, data, result});
}

void Client::ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, In data,
                           Out result) const {
  op::Run(*this, kChangeCommand, ctx, projectId, {{}, id, {}, {}, data, result});
}

void Client::HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                       const std::string& groupId, In headers, In data, Out result) const {
  op::Run(*this, kHttpProxy, ctx, projectId, {{}, {}, {}, {}, data, result, groupId, typeId, headers});
}

std::string Client::RtspPull(const Context& ctx, const std::string& projectId, In createData) const {
  return op::Run(*this, kRtspPull, ctx, projectId, {{}, {}, {}, {}, createData, {}}).Bytes;
}

}  // namespace apiclient
