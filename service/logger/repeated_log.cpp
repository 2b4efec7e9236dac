#include "service/logger/repeated_log.h"

namespace service::logger {

RepeatedLog::RepeatedLog(Level level) : level_(level) { detail::Register(this); }

RepeatedLog::~RepeatedLog() {
  detail::Unregister(this);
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

}  // namespace service::logger
