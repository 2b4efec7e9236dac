// The SQL client (per-project storage on MySQL or PostgreSQL).
// Interface of a part not built yet: its operations come with the SQL client;
// the wiring only owns it and hands it on.
#pragma once

namespace service::gormdb {

// Closes its connections in its destructor (a close failure is logged).
class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace service::gormdb
