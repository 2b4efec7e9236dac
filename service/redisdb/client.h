// The Redis client shared by the whole process.
// Interface of a part not built yet: its operations come with the Redis
// access; the wiring only owns it and hands it on.
#pragma once

namespace service::redisdb {

// Closes its connections in its destructor (a close failure is logged).
class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace service::redisdb
