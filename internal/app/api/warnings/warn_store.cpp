#include "internal/app/api/warnings/warn_store.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "service/logger/logger.h"
#include "service/redisdb/client.h"
#include "service/redisdb/slot.h"

namespace app::api {

namespace json = service::json;
namespace logger = service::logger;
namespace redisdb = service::redisdb;

namespace {

constexpr std::chrono::seconds kDocumentTTL{43200};
// A held change is retried once a second while Redis answers: its mark is
// looked for well within this.
constexpr std::chrono::seconds kMarkTTL{3600};

// While KEYS[2] (the write's mark) is absent: writes ARGV[2] with the
// expiry ARGV[3] (seconds) only while KEYS[1] holds ARGV[1], and the mark
// ARGV[4] with the expiry ARGV[5]; 1 when written, 0 when the key changed.
// A mark present is returned: an earlier attempt wrote. Never destroyed:
// handlers may still run while the process exits.
const redisdb::Script& CompareAndSet() {
  static const auto* script = new redisdb::Script(
      "local landed = redis.call('GET', KEYS[2]) if landed then return landed end "
      "if redis.call('GET', KEYS[1]) == ARGV[1] then "
      "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) "
      "redis.call('SET', KEYS[2], ARGV[4], 'EX', ARGV[5]) return 1 end return 0");
  return *script;
}

// In the document's hash slot, so that one script may touch both on a
// cluster.
std::string MarkKey(const std::string& key, const std::string& mark) {
  return "{" + std::string(redisdb::HashTag(key)) + "}/warnStatsWrite/" + mark;
}

// Redis did not answer (a time-out, a refused or cut connection, a pool
// that gave up) or is loading its data after a restart: the command may be
// made again. Anything else it answered.
bool Unanswered(const std::exception& e) {
  if (redisdb::IsNil(e)) return false;
  if (dynamic_cast<const redisdb::ServerError*>(&e) != nullptr) {
    return std::string_view(e.what()).starts_with("LOADING");
  }
  return true;
}

DocumentResult Failed(const char* text, const std::exception& e) {
  logger::Errorf(text, std::string(e.what()));
  return Unanswered(e) ? DocumentResult::kUnanswered : DocumentResult::kFailed;
}

// An earlier attempt's write was found by its mark: what it carried counts.
DocumentResult Landed(const std::string& mark, const DocumentTexts& texts, DocumentWrite& write) {
  try {
    write.Carried = json::Value::parse(mark);
  } catch (const std::exception& e) {
    logger::Errorf(texts.Store, std::string(e.what()));
    return DocumentResult::kFailed;
  }
  return DocumentResult::kDone;
}

}  // namespace

DocumentResult ChangeDocumentText(
    redisdb::Client& redis, const std::string& key, const DocumentTexts& texts, DocumentWrite& write,
    const std::function<std::optional<std::string>(const std::string& stored, json::Value& carried)>& change) {
  const auto& ctx = service::context::Background();
  const std::string mark = MarkKey(key, write.Mark);
  if (write.Unsettled) {
    std::optional<std::string> landed;
    try {
      landed = redis.Get(ctx, mark);
    } catch (const std::exception& e) {
      if (!redisdb::IsNil(e)) return Failed(texts.Store, e);
    }
    write.Unsettled = false;
    if (landed) return Landed(*landed, texts, write);
    // Not written yet: should it still land, the mark it leaves stops the
    // attempt below, or this one's stops it.
  }
  for (int attempt = 0; attempt < kDocumentAttempts; ++attempt) {
    std::string stored;
    try {
      stored = redis.Get(ctx, key);
    } catch (const std::exception& e) {
      return Failed(texts.Read, e);
    }
    json::Value carried;
    std::optional<std::string> next;
    try {
      next = change(stored, carried);
    } catch (const DocumentStepError& e) {
      logger::Errorf(e.Text, e.Cause);
      return DocumentResult::kFailed;
    }
    if (!next) {
      write.Carried = std::move(carried);
      return DocumentResult::kDone;
    }
    redisdb::Reply written;
    try {
      written = redis.Run(
          ctx, CompareAndSet(), {key, mark},
          {stored, *next, std::to_string(kDocumentTTL.count()), carried.dump(), std::to_string(kMarkTTL.count())});
    } catch (const std::exception& e) {
      write.Carried = std::move(carried);
      write.Unsettled = Unanswered(e);
      return Failed(texts.Store, e);
    }
    if (written.kind == redisdb::Reply::Kind::String) return Landed(written.text, texts, write);
    try {
      if (redisdb::AsInteger(written) == 1) {
        write.Carried = std::move(carried);
        return DocumentResult::kDone;
      }
    } catch (const std::exception& e) {
      logger::Errorf(texts.Store, std::string(e.what()));
      return DocumentResult::kFailed;
    }
  }
  logger::Errorf(texts.Store, std::string("the document kept changing while it was written"));
  return DocumentResult::kFailed;
}

}  // namespace app::api
