// Sets TZ for a scope and restores what was there before. Use a POSIX rule
// ("CST-8") so no zone files are needed. TZ is process-wide: only for tests
// that do not run cases on several threads at once.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tests::support {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace tests::support
