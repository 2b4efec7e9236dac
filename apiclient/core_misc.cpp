// The core service's message, data-query, role, department lookup, table
// data by database, catalog, department, setting, app, system variable,
// task manager and dashboard operations: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/core/client.h"

namespace apiclient {

namespace {

conn::Holder* Core(const Client& c) { return c.CoreClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/core_misc.def"
#define APICLIENT_OPERATIONS_ROWS CoreOtherOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
