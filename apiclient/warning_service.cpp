// The warning service's warning and rule operations: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/warning/client.h"

namespace apiclient {

namespace {

conn::Holder* Warning(const Client& c) { return c.WarningClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/warning_service.def"
#define APICLIENT_OPERATIONS_ROWS WarningOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
