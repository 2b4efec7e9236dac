// The process's one logging facility: leveled lines, as text or JSON, to
// standard output, standard error or a size-rotated file, with structured
// fields that come from the logger itself and from the call context.
//
// Threads: every operation may be called from any thread. A Logger is an
// immutable value (cheap to copy: three shared pointers); the threshold it
// shares with the loggers derived from it is atomic; the default logger is
// replaced atomically by InitLogger. Each line is laid out completely and then
// written in one write under its output's lock, so lines never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/config.h"
#include "service/logger/field.h"
#include "service/logger/log_context.h"
#include "service/logger/log_error.h"

namespace service::logger {

// The level a line is written at, in rising order.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// The lowest line level written for a configured level.
Level LevelOf(LogLevel level);

namespace detail {
struct Handle;
struct LevelVar;
struct Access;

// The operands' default texts with one blank between every two (Sprintln
// without its line break).
template <class... A>
std::string JoinOperands(const A&... args) {
  std::string out = fmtx::Sprintln(args...);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline void AppendPairs(std::vector<Field>&) {}
template <class K, class V, class... Rest>
void AppendPairs(std::vector<Field>& out, const K& key, const V& value, const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "log field keys are texts");
  out.push_back(Field{std::string(std::string_view(key)), ToFieldValue(value)});
  AppendPairs(out, rest...);
}
}  // namespace detail

class Logger {
 public:
  // Sets the threshold shared with every logger derived from the same origin.
  void SetLevel(LogLevel level) const;
  // Whether a line of the level that `level` maps to would be written now.
  bool IsLevelEnabled(LogLevel level) const;
  bool Enabled(Level level) const;

  // One line with this message as it stands, when the level is enabled; the
  // second form adds the context's fields for this line.
  void Log(Level level, std::string_view message) const;
  void Log(Level level, const context::Context& ctx, std::string_view message) const;
  // One error line, then the process ends with status 1; nothing is cleaned up.
  [[noreturn]] void Fatal(std::string_view message) const;

  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    Infof(format, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Fatal(fmtx::Sprintf(format, args...));
  }

  template <class... A>
  void Debugln(const A&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, detail::JoinOperands(args...));
  }
  template <class... A>
  void Infoln(const A&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, detail::JoinOperands(args...));
  }
  template <class... A>
  void Warnln(const A&... args) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, detail::JoinOperands(args...));
  }
  template <class... A>
  void Errorln(const A&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, detail::JoinOperands(args...));
  }
  template <class... A>
  void Println(const A&... args) const {
    Infoln(args...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    Fatal(detail::JoinOperands(args...));
  }

  template <class... A>
  void DebugContext(const context::Context& ctx, std::string_view format, const A&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, ctx, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void InfoContext(const context::Context& ctx, std::string_view format, const A&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, ctx, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void WarnContext(const context::Context& ctx, std::string_view format, const A&... args) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, ctx, fmtx::Sprintf(format, args...));
  }
  template <class... A>
  void ErrorContext(const context::Context& ctx, std::string_view format, const A&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, ctx, fmtx::Sprintf(format, args...));
  }

  // A derived logger with the key/value pairs appended as fields:
  // WithField("table", id, "count", n).
  template <class... A>
  Logger WithField(const A&... pairs) const {
    static_assert(sizeof...(A) % 2 == 0, "WithField takes key/value pairs");
    std::vector<Field> fields;
    fields.reserve(sizeof...(A) / 2);
    detail::AppendPairs(fields, pairs...);
    return With(std::move(fields));
  }
  // A derived logger with the field "data".
  template <class V>
  Logger NewData(const V& value) const {
    return WithField("data", value);
  }
  // A derived logger with the context's fields appended.
  Logger WithContext(const context::Context& ctx) const;
  // A derived logger with these fields appended.
  Logger With(std::vector<Field> fields) const;

  const logger::Syslog& SyslogConfig() const { return *syslog_; }

 private:
  friend struct detail::Access;
  Logger(std::shared_ptr<const detail::Handle> logger, std::shared_ptr<const logger::Syslog> syslog,
         std::shared_ptr<detail::LevelVar> level_var);
  void Write(Level level, std::string_view message, const std::vector<Field>* line_fields) const noexcept;

  std::shared_ptr<const detail::Handle> logger_;  // output, line form and fields so far
  std::shared_ptr<const logger::Syslog> syslog_;
  std::shared_ptr<detail::LevelVar> levelVar_;
};

// The current default logger.
Logger Default();
namespace detail {
// The default logger without a copy (the package-level functions use it on
// hot paths: a copy costs a handful of shared counters every line, logged or
// not).
const Logger& DefaultRef();
}  // namespace detail
bool IsLevelEnabled(LogLevel level);
// The default logger bound to the context's fields.
Logger WithContext(const context::Context& ctx);

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  detail::DefaultRef().Debugf(format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  detail::DefaultRef().Infof(format, args...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  detail::DefaultRef().Warnf(format, args...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  detail::DefaultRef().Errorf(format, args...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  detail::DefaultRef().Fatalf(format, args...);
}

// The plain log output for libraries: one info line through the default
// logger, without fields; one trailing line break is dropped.
void Print(std::string_view line);

// Replaces the default logger with one built from the `Log` section. Until
// then lines of info and above go to standard error in a plain form
// ("2006/01/02 15:04:05 INFO message k=v") and SetLevel has no effect.
// Loggers derived before keep writing where they wrote.
void InitLogger(const Config& config);

// Records the program's version (written into no line).
void SetVersion(std::string version);

}  // namespace service::logger
