/*
 * Calls the registered callbacks in order under an exclusive lock, and lets the stopping flag
 * decide whether an exception ends the process.
 */
#include "service/mq/callbacks.h"

#include <exception>
#include <mutex>

#include "service/context/context.h"
#include "service/logger/logger.h"

namespace service::mq {

void CallbackList::Add(Callback& cb) {
  std::unique_lock lock(lock_);
  // Only the address is kept, so the callback must outlive every later Run.
  callbacks_.push_back(&cb);
}

void CallbackList::Run(MQ& owner, bool connect, bool stopping) {
  std::unique_lock lock(lock_);
  const char* what = connect ? "connect callback err" : "lost callback err";
  for (Callback* cb : callbacks_) {
    // The try is inside the loop, so while stopping a callback that throws does not keep the later
    // ones from being called.
    try {
      if (connect) {
        cb->Connect(owner);
      } else {
        cb->Lost(owner);
      }
    } catch (const std::exception& e) {
      const logger::Logger log = logger::WithContext(logger::NewErrorContext(context::Background(), e));
      if (stopping) {
        log.Errorf("%s", what);
        continue;
      }
      log.Fatalf("%s", what);
    } catch (...) {
      if (stopping) continue;
      logger::Fatalf("%s", what);
    }
  }
}

}  // namespace service::mq
