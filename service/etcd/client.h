// The process's etcd client (registration, discovery, configuration).
// Interface of a part not built yet: its operations come with the etcd
// client; the wiring only owns it and hands it on.
#pragma once

namespace service::etcd {

// Closes its connection in its destructor (a close failure is logged).
class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace service::etcd
