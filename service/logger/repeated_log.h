// A log line that a failure repeats for every message (a lookup that fails
// for each value of a record, a database that refuses each write), written
// at most once a second per call site: the first at once, the ones in the
// second after it held back and counted. The next line written carries the
// field "suppressed" with how many lines of that site were held back since
// the one before; when no later one comes, the flusher (flusher.h) writes
// the first held-back line so, within a second or so.
//
//   static logger::RepeatedLog failed(logger::Level::Warn);
//   failed.Logf("获取设备(%s)的数据点(%s)缓存失败:%s", ...);
//
// An object of its own per source folds that source's repeats only (a
// connection's, with one per connection); RepeatedLogs keeps one per source
// named at the call (a topic's handler, by the topic's first part).
//
// Threads: Logf from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/fmtx/fmtx.h"
#include "service/logger/flusher.h"
#include "service/logger/logger.h"

namespace service::logger {

class RepeatedLog final : detail::Flushable {
 public:
  explicit RepeatedLog(Level level);
  ~RepeatedLog();
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    LogThrough(nullptr, format, args...);
  }
  // The same through `with`, a logger with fields of its own (a request's):
  // a held-back line keeps the fields of the first one held back.
  template <class... A>
  void Logf(const Logger& with, std::string_view format, const A&... args) {
    LogThrough(&with, format, args...);
  }

 private:
  template <class... A>
  void LogThrough(const Logger* with, std::string_view format, const A&... args) {
    if (!detail::DefaultRef().Enabled(level_)) return;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t held = 0;
    {
      std::lock_guard lock(mu_);
      if (now - last_ < std::chrono::seconds(1)) {
        if (held_++ == 0) {
          held_line_ = fmtx::Sprintf(format, args...);
          if (with != nullptr) held_with_.emplace(*with);
        }
        return;
      }
      last_ = now;
      held = std::exchange(held_, 0);
      held_line_.clear();
      held_with_.reset();
    }
    Write(with, fmtx::Sprintf(format, args...), held);
  }
  void Flush() override;
  void Write(const Logger* with, const std::string& line, std::uint64_t suppressed) const;

  const Level level_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;  // of the last line written
  std::uint64_t held_ = 0;                      // lines held back since
  std::string held_line_;                       // the first of them
  std::optional<Logger> held_with_;             // and its logger, when it had one
};

// A RepeatedLog per source, made at its first line. The sources are bounded:
// past kMaxSources new ones share one more.
class RepeatedLogs {
 public:
  explicit RepeatedLogs(Level level) : level_(level) {}

  template <class... A>
  void Logf(std::string_view source, std::string_view format, const A&... args) {
    if (!detail::DefaultRef().Enabled(level_)) return;
    Of(source).Logf(format, args...);
  }
  template <class... A>
  void Logf(std::string_view source, const Logger& with, std::string_view format, const A&... args) {
    if (!detail::DefaultRef().Enabled(level_)) return;
    Of(source).Logf(with, format, args...);
  }

 private:
  static constexpr std::size_t kMaxSources = 64;
  RepeatedLog& Of(std::string_view source);

  const Level level_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RepeatedLog>, std::less<>> logs_;
  std::unique_ptr<RepeatedLog> rest_;
};

// A text from outside (a frame, a payload) as a line may hold it: whole when
// short, else its first bytes (not cutting a UTF-8 character) and its length.
std::string Excerpt(std::string_view text);

}  // namespace service::logger
