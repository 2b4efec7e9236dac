// The platform API client: typed operations over the platform's services.
// Interface of a part not built yet: its holders and operations come with the
// API client; the wiring only owns it and hands it on.
#pragma once

namespace apiclient {

// Closes its service connections in its destructor (failures are logged).
class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace apiclient
