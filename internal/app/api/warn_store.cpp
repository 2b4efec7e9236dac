/*
 * Changes a text kept under one Redis key without taking a lock: it reads the text, lets the
 * callback work out the next one, and writes that only if the key still holds what was read. A
 * write that lost to another writer starts over from a fresh read, so the callback may run several
 * times in one call and must work from the text it is given.
 */
#include "internal/app/api/warn_store.h"

#include <chrono>
#include <exception>

#include "service/logger/logger.h"
#include "service/redisdb/client.h"

namespace app::api {

namespace logger = service::logger;
namespace redisdb = service::redisdb;

namespace {

// 43200 s is 12 hours. A successful write starts it anew; a callback that returns no text leaves
// the old expiry running.
constexpr std::chrono::seconds kDocumentTTL{43200};

// Writes ARGV[2] with the expiry ARGV[3] (seconds) only while the key holds
// ARGV[1]; 1 when written. Never destroyed: handlers may still run while
// the process exits.
const redisdb::Script& CompareAndSet() {
  static const auto* script = new redisdb::Script(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then "
      "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1 end return 0");
  return *script;
}

}  // namespace

bool ChangeDocumentText(redisdb::Client& redis, const std::string& key, const DocumentTexts& texts,
                        const std::function<std::optional<std::string>(const std::string& stored)>& change) {
  const auto& ctx = service::context::Background();
  for (int attempt = 0; attempt < kDocumentAttempts; ++attempt) {
    std::string stored;
    try {
      stored = redis.Get(ctx, key);
    } catch (const std::exception& e) {
      logger::Errorf(texts.Read, std::string(e.what()));
      return false;
    }
    std::optional<std::string> next;
    try {
      next = change(stored);
    } catch (const DocumentStepError& e) {
      logger::Errorf(e.Text, e.Cause);
      return false;
    }
    if (!next) return true;
    try {
      const redisdb::Reply written =
          redis.Run(ctx, CompareAndSet(), {key}, {stored, *next, std::to_string(kDocumentTTL.count())});
      // A 0 means the text changed since the Get; the next attempt follows at once, without a
      // pause.
      if (redisdb::AsInteger(written) == 1) return true;
    } catch (const std::exception& e) {
      logger::Errorf(texts.Store, std::string(e.what()));
      return false;
    }
  }
  logger::Errorf(texts.Store, std::string("the document kept changing while it was written"));
  return false;
}

}  // namespace app::api
