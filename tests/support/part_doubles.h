// The test doubles of the parts the websocket service holds but a test does
// not use: each accepts being built and does nothing.
#pragma once

#include "apiclient/client.h"
#include "service/gormdb/client.h"
#include "service/interfaces/data_aquisition_client.h"

namespace tests::support {

class NoDB : public service::gormdb::Client {};
class NoData : public service::interfaces::DataAquisitionClient {};
class NoAPI : public apiclient::Client {};

}  // namespace tests::support
