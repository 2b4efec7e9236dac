// Data access by table name over the platform API client.
// Interface of a part not built yet: its operations come with the platform
// records; the wiring only builds it from the API client and hands it on.
#pragma once

namespace service::interfaces {

class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;
};

}  // namespace service::interfaces
