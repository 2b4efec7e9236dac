// The data service's data group and data interface operations: rows of the
// call engine, and the proxied data interface call.
#include "apiclient/client.h"
#include "apiclient/dataservice/client.h"
#include "dataService/ds.pb.h"

namespace apiclient {

namespace {

// Tells the call engine which holder to use; the pointer is borrowed from the Client, which stays
// the owner.
conn::Holder* DataService(const Client& c) { return c.DataServiceClient.get(); }

}  // namespace

// Both macros are read by the include below and must be defined before it.
#define APICLIENT_OPERATIONS_FILE "apiclient/operations/data_service.def"
#define APICLIENT_OPERATIONS_ROWS DataServiceOperations
#include "apiclient/operation_define.h"

ProxyResult Client::DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                       In data) const {
  using errors::NewMsg;
  // Both arguments are checked before the connection is asked for, so a bad call fails without it.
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
    // Only the text of the failure survives; its original type is lost to the caller.
    throw NewMsg("请求错误, %s", std::string(e.what()));
  }
  // The call itself went through, but the service reports a failure: its own code, info and detail
  // go into the error.
  if (!reply.status()) {
    throw service::errors::New400Response(reply.code(), "响应不成功, %s, %s", reply.info(), reply.detail());
  }
  const auto bytes = [](const std::string& b) { return service::json::Bytes(b.begin(), b.end()); };
  return ProxyResult{reply.http_code(), bytes(reply.headers()), bytes(reply.result())};
}
}  // namespace apiclient
