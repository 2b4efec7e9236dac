// The flow service's flow task, flow and trigger record operations: rows of
// the call engine.
#include "apiclient/client.h"
#include "apiclient/flow/client.h"

namespace apiclient {

namespace {

conn::Holder* Flow(const Client& c) { return c.FlowClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/flow_service.def"
#define APICLIENT_OPERATIONS_ROWS FlowOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
