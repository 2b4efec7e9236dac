// The reconnect callbacks of an adapter: kept in registration order for the
// adapter's life, called one loop at a time.
//
// Threads: Add and Run from any thread; a Run holds the list's lock for its
// whole loop, so the calls of two loops never overlap (and a callback must
// not call Add of the same list).
#pragma once

#include <shared_mutex>
#include <vector>

#include "service/mq/mq.h"

namespace service::mq {

class CallbackList {
 public:
  void Add(Callback& cb);
  // Calls Connect (or Lost) of each callback with `owner`. A callback that
  // throws ends the process after the line "connect callback err" (or "lost
  // callback err"), unless `stopping`: then the line is logged and the loop
  // goes on, since a subscription that fails because the adapter closes is no
  // reason to end the process.
  void Run(MQ& owner, bool connect, bool stopping);

 private:
  std::shared_mutex lock_;
  std::vector<Callback*> callbacks_;
};

}  // namespace service::mq
