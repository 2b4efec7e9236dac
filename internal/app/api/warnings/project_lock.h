// The project's statistics lock in Redis, held for one message. It lives
// `ttl` (a crashed instance's is taken over then) and is renewed at a third
// of that while held, since one message may make several platform calls of
// up to their deadline each. A lock that could not be renewed in time is
// lost: the holder then makes no step of its message any more (the message
// is held and goes on later under a new lock), so two instances never
// overlap one counter's read-then-update. A waiter gives up after three
// lives of the lock, and the message is held.
//
// Threads: taken, asked and released on the one thread that makes a change
// (a call lane's); taking it blocks on Redis, for three lives of the lock at
// most. While held, a renewer thread of its own extends it; the release
// joins that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace service::redisdb {
class Client;
}

namespace app::api {

class ProjectLock {
 public:
  // unsettled: the token of an earlier attempt whose SET was sent but not
  // answered (it may have landed once Redis answered again, leaving the lock
  // ours); that attempt's lock is taken as ours then. Set to this attempt's
  // token when its SET is not answered, cleared once the lock is taken, and
  // set again when its release is not answered (the lock may still be ours).
  ProjectLock(service::redisdb::Client& redis, const std::string& project, std::chrono::milliseconds ttl,
              std::string& unsettled);
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  // Taken at all: false when Redis did not answer or the wait gave up.
  bool Taken() const { return held_; }
  // Still ours; logs once when it is not.
  bool Held() const;

 private:
  // A full life for the lock while it holds our token; whether it did.
  bool Extend();
  void Renew();

  service::redisdb::Client& redis_;
  std::string& unsettled_;
  const std::string key_;
  const std::string token_;
  const std::chrono::milliseconds ttl_;
  bool held_ = false;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool released_ = false;
  bool lost_ = false;
  mutable bool lost_told_ = false;
  std::thread renewer_;
};

}  // namespace app::api
