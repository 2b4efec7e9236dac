/*
 * Holds back lines that repeat within a second and writes the first of them later with a count.
 * Flush takes the held state under the mutex and writes only after releasing it. RepeatedLogs
 * hands out one such object per source.
 */
#include "service/logger/repeated_log.h"

namespace service::logger {

RepeatedLog::RepeatedLog(Level level) : level_(level) { detail::Register(this); }

RepeatedLog::~RepeatedLog() {
  detail::Unregister(this);
  // With the time cleared, Flush no longer waits out the second, so a line still held is written
  // now.
  last_ = {};
  Flush();
}

void RepeatedLog::Flush() {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  std::optional<Logger> with;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (held_ == 0 || now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    held = std::exchange(held_, 0);
    line = std::move(held_line_);
    held_line_.clear();
    with.swap(held_with_);
  }
  // The written line is itself one of those held: 3 held give suppressed=2.
  Write(with ? &*with : nullptr, line, held - 1);
}

void RepeatedLog::Write(const Logger* with, const std::string& line, std::uint64_t suppressed) const {
  const Logger& log = with != nullptr ? *with : detail::DefaultRef();
  if (suppressed == 0) {
    log.Log(level_, line);
  } else {
    log.WithField("suppressed", suppressed).Log(level_, line);
  }
}

RepeatedLog& RepeatedLogs::Of(std::string_view source) {
  std::lock_guard lock(mu_);
  if (auto it = logs_.find(source); it != logs_.end()) return *it->second;
  if (logs_.size() < kMaxSources) {
    return *logs_.emplace(std::string(source), std::make_unique<RepeatedLog>(level_)).first->second;
  }
  if (!rest_) rest_ = std::make_unique<RepeatedLog>(level_);
  return *rest_;
}

std::string Excerpt(std::string_view text) {
  constexpr std::size_t kPrefix = 200;
  if (text.size() <= kPrefix) return std::string(text);
  // Steps back to the start of a character: if a three-byte one starts at 199, the cut moves from
  // 200 to 199.
  std::size_t cut = kPrefix;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmtx::Sprintf("%s...(%d bytes)", std::string(text.substr(0, cut)), static_cast<long long>(text.size()));
}

}  // namespace service::logger
