// The report service's report and report copy operations: rows of the call
// engine.
#include "apiclient/client.h"
#include "apiclient/report/client.h"

namespace apiclient {

namespace {

conn::Holder* Report(const Client& c) { return c.ReportClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/report_service.def"
#define APICLIENT_OPERATIONS_ROWS ReportOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
