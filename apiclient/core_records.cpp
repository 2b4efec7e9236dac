// The core service's user, log, table-schema and table-record operations:
// rows of the call engine.
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/client.h"
#include "apiclient/core/client.h"

namespace apiclient {

namespace {

conn::Holder* Core(const Client& c) { return c.CoreClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/core_records.def"
#define APICLIENT_OPERATIONS_ROWS CoreRecordOperations
#include "apiclient/operation_define.h"

void Client::RestQueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const {
  apitransport::Transport transport;
  transport.ReqHeader["x-request-project"] = projectId.empty() ? "default" : projectId;
  op::RestGet(CoreClient.get(), apitransport::NewClientContext(ctx, std::move(transport)), "/core/t/schema", query,
              result);
}
}  // namespace apiclient
