// The driver service's command and proxy operations and the live service's
// stream pull: rows of the call engine.
#include "apiclient/client.h"
#include "apiclient/driver/client.h"
#include "apiclient/live/client.h"

namespace apiclient {

namespace {

conn::Holder* Driver(const Client& c) { return c.DriverClient.get(); }
conn::Holder* Live(const Client& c) { return c.LiveClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/driver_live.def"
#define APICLIENT_OPERATIONS_ROWS DriverLiveOperations
#include "apiclient/operation_define.h"
}  // namespace apiclient
