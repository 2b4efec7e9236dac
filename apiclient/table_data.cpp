// The core service's table-data, tag and command operations, and the
// administrator check: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/core/client.h"

namespace apiclient {

namespace {

conn::Holder* Core(const Client& c) { return c.CoreClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/table_data.def"
#define APICLIENT_OPERATIONS_ROWS TableDataOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
