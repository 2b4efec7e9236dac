/*
 * Takes a Redis key as a lock with a random or carried-over token, and keeps it alive from a
 * second thread until the destructor gives it back. The constructor polls until the key is its
 * own, then starts the renewer; the renewer and Held() share released_ and lost_ under mu_. Once
 * lost_ is set it stays set, so the object cannot regain a lock.
 */
#include "internal/app/api/warnings/project_lock.h"

#include <algorithm>
#include <exception>

#include "internal/app/api/delivery/request_id.h"
#include "service/context/context.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/redisdb/client.h"

namespace app::api {

namespace logger = service::logger;
using service::context::Background;

// The caller's `unsettled` string is kept by reference and written again in the destructor, so it
// must outlive the lock.
ProjectLock::ProjectLock(service::redisdb::Client& redis, const std::string& project, std::chrono::milliseconds ttl,
                         std::string& unsettled)
    : redis_(redis),
      unsettled_(unsettled),
      key_(project + "/warnStatsLock"),
      token_(unsettled.empty() ? NewRequestID() : unsettled),
      ttl_(ttl) {
  auto wait = std::chrono::milliseconds(1);
  const auto give_up = std::chrono::steady_clock::now() + 3 * ttl_;
  while (true) {
    try {
      if (redis_.SetNX(Background(), key_, token_, ttl_)) break;
      // Our own token: a SET the pool resent after its reply was lost, or
      // one not answered before. The lock is ours.
      if (Extend()) break;
    } catch (const std::exception& e) {
      unsettled = token_;
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("报警统计锁 %s 获取失败:%s", key_, std::string(e.what()));
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("报警统计锁 %s 获取失败:%s", key_, std::string("timed out"));
      return;
    }
    std::this_thread::sleep_for(wait);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
  // Written before the renewer starts and not changed afterwards, which is why it is read without
  // mu_.
  held_ = true;
  unsettled.clear();
  renewer_ = std::thread([this] { Renew(); });
}

ProjectLock::~ProjectLock() {
  if (!held_) return;
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  wake_.notify_all();
  // Joined before the Unlock, so that no renewal is still under way when the key is given up.
  renewer_.join();
  try {
    redis_.Unlock(Background(), key_, token_);
  } catch (const std::exception& e) {
    unsettled_ = token_;
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("报警统计锁 %s 释放失败:%s", key_, std::string(e.what()));
  }
}

bool ProjectLock::Held() const {
  if (!held_) return false;
  std::lock_guard lock(mu_);
  if (!lost_) return true;
  if (!lost_told_) {
    lost_told_ = true;
    logger::Errorf("报警统计锁 %s 已失效,本条报警的统计稍后继续修改", key_);
  }
  return false;
}

bool ProjectLock::Extend() {
  static const service::redisdb::Script renew(
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) "
      "else return 0 end");
  return service::redisdb::AsInteger(redis_.Run(Background(), renew, {key_}, {token_, std::to_string(ttl_.count())})) ==
         1;
}

void ProjectLock::Renew() {
  auto renewed = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!released_ && !lost_) {
    wake_.wait_for(lock, ttl_ / 3, [&] { return released_; });
    if (released_) return;
    // The Redis call runs without mu_, so Held() does not wait for the network.
    lock.unlock();
    bool ours = true;
    try {
      ours = Extend();
      if (ours) renewed = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      logger::Errorf("报警统计锁 %s 续期失败:%s", key_, std::string(e.what()));
      // Unreachable: the lock may still live until its last renewal's end.
      ours = std::chrono::steady_clock::now() - renewed < ttl_ - ttl_ / 3;
    }
    lock.lock();
    if (!ours) lost_ = true;
  }
}

}  // namespace app::api
