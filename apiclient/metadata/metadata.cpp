/*
 * Reads the project and token of the gRPC call being served from the transport found in its
 * context, and throws when the context holds no transport.
 */
#include "apiclient/metadata/metadata.h"

#include "service/errors/response_error.h"
#include "service/grpc/transport.h"

namespace apiclient::metadata {

MetaData GetMetaData(const service::context::Context& ctx) {
  const service::grpc::ServerTransport* transport = service::grpc::FromServerContext(ctx);
  if (transport == nullptr) {
    service::errors::ResponseError err;
    err.Message = "无法获取元数据";
    throw err;
  }
  return MetaData{transport->First("x-request-project"), transport->First("authorization")};
}

}  // namespace apiclient::metadata
