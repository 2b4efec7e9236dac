// The clients the flow code borrows from the wiring, declared for the headers
// that only pass them on.
#pragma once

namespace service::interfaces {
class DataAquisitionClient;
}
namespace service::redisdb {
class Client;
}
