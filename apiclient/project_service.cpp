// The project-management service's project and setting operations: rows of
// the call engine (no project, the caller's metadata as it is), and the
// project query over REST.
#include "apiclient/client.h"
#include "apiclient/quelt/client.h"

namespace apiclient {

namespace {

conn::Holder* Quelt(const Client& c) { return c.QueltClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/project_service.def"
#define APICLIENT_OPERATIONS_ROWS ProjectOperations
#include "apiclient/operation_define.h"

void Client::RestQueryProject(const Context& ctx, In query, Out result) const {
  op::RestGet(QueltClient.get(), ctx, "/quelt/project", query, result);
}
}  // namespace apiclient
