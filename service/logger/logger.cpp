/*
 * Builds loggers and carries each line from the level check to its output. A Handler joins line
 * form, sink and threshold; a Handle adds fields to it, so derived loggers share one Handler and
 * differ only in their fields. Log checks the threshold, then Write lays out the whole line and
 * passes it to the sink, whose formatter adds nothing. The default logger sits behind an atomic
 * pointer that InitLogger swaps, and replaced loggers are kept so that references to them stay
 * valid.
 */
#include "service/logger/logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "service/logger/line_format.h"
#include "service/logger/rotating_file_sink.h"

namespace service::logger {
namespace detail {

// Held through a shared pointer by the Handler and its loggers, so one store changes the threshold
// for all of them.
struct LevelVar {
  explicit LevelVar(Level l) : level(static_cast<int>(l)) {}
  std::atomic<int> level;
};

struct Handler {
  Form form;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<LevelVar> level;  // none: the initial output, fixed at info

  // Levels compare by number: with a threshold of Warn (4), Error (8) passes and Info (0) does
  // not. Relaxed order is enough because no other data is published through this value.
  bool Enabled(Level l) const {
    const int threshold = level ? level->level.load(std::memory_order_relaxed) : static_cast<int>(Level::Info);
    return static_cast<int>(l) >= threshold;
  }
};

// Never changed once built, so threads read the fields without a lock; adding fields means
// building a new Handle.
struct Handle {
  std::shared_ptr<const Handler> handler;
  std::vector<Field> fields;
};

// Logger's constructor is private and befriends this struct, which lets the free functions below
// build loggers.
struct Access {
  static Logger Make(std::shared_ptr<const Handle> handle, std::shared_ptr<const Syslog> syslog,
                     std::shared_ptr<LevelVar> level_var) {
    return Logger(std::move(handle), std::move(syslog), std::move(level_var));
  }
};

}  // namespace detail

namespace {

// Lines arrive laid out; the sinks only write them.
class RawFormatter final : public spdlog::formatter {
 public:
  // The payload already has its time, level and line break; spdlog's default formatter would add
  // them again.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RawFormatter>(); }
};

template <class Sink>
std::shared_ptr<spdlog::sinks::sink> ConsoleSink() {
  auto sink = std::make_shared<Sink>();
  sink->set_formatter(std::make_unique<RawFormatter>());
  return sink;
}

constexpr std::uint64_t kDefaultRotationMegabytes = 100;

// Zero or a negative size means 100 megabytes. The shift by 20 multiplies by 1048576, so 100 gives
// 104857600 bytes; sizes that would overflow are capped at the largest value.
std::uint64_t RotationBytes(std::int64_t megabytes) {
  const std::uint64_t mb = megabytes > 0 ? static_cast<std::uint64_t>(megabytes) : kDefaultRotationMegabytes;
  constexpr std::uint64_t max_mb = std::numeric_limits<std::uint64_t>::max() >> 20;
  return mb > max_mb ? std::numeric_limits<std::uint64_t>::max() : mb << 20;
}

spdlog::level::level_enum SinkLevel(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: break;
  }
  return spdlog::level::err;
}

// The handler gets no LevelVar and so stays at info. The logger still needs one, because SetLevel
// dereferences it without a check.
Logger InitialLogger() {
  auto level_var = std::make_shared<detail::LevelVar>(Level::Info);
  auto handler = std::make_shared<const detail::Handler>(
      detail::Handler{detail::Form::Plain, ConsoleSink<spdlog::sinks::stderr_sink_mt>(), nullptr});
  return detail::Access::Make(std::make_shared<const detail::Handle>(detail::Handle{handler, {}}),
                              std::make_shared<const Syslog>(), level_var);
}

// Never destroyed, nor any logger installed in it: lines may still be
// written through one while statics are torn down or while another is
// installed (a process installs a few).
std::atomic<const Logger*>& DefaultCell() {
  // Built on first use, so code that logs during static initialisation already finds a logger; the
  // language makes this initialisation thread-safe.
  static auto* cell = new std::atomic<const Logger*>(new Logger(InitialLogger()));
  return *cell;
}

}  // namespace

// Panic and fatal share the error level, so a threshold of FatalLevel still lets error lines
// through.
Level LevelOf(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel: return Level::Error;
    case WarnLevel: return Level::Warn;
    case DebugLevel: return Level::Debug;
    default: return Level::Info;
  }
}

Logger::Logger(std::shared_ptr<const detail::Handle> logger, std::shared_ptr<const logger::Syslog> syslog,
               std::shared_ptr<detail::LevelVar> level_var)
    : logger_(std::move(logger)), syslog_(std::move(syslog)), levelVar_(std::move(level_var)) {}

void Logger::SetLevel(LogLevel level) const {
  levelVar_->level.store(static_cast<int>(LevelOf(level)), std::memory_order_relaxed);
}

bool Logger::IsLevelEnabled(LogLevel level) const { return Enabled(LevelOf(level)); }

bool Logger::Enabled(Level level) const { return logger_->handler->Enabled(level); }

void Logger::Log(Level level, std::string_view message) const {
  if (Enabled(level)) Write(level, message, nullptr);
}

// The level is checked first so that a disabled line does not pay for collecting the context's
// fields.
void Logger::Log(Level level, const context::Context& ctx, std::string_view message) const {
  if (!Enabled(level)) return;
  // Collecting fields can throw, for example on failed allocation, and happens outside Write's own
  // guard; the line is then dropped and the caller carries on.
  try {
    const std::vector<Field> fields = detail::ContextFields(ctx);
    Write(level, message, &fields);
  } catch (...) {
  }
}

// Skips the level check, so the last line is written whatever the threshold.
void Logger::Fatal(std::string_view message) const {
  Write(Level::Error, message, nullptr);
  try {
    logger_->handler->sink->flush();
  } catch (...) {
  }
  // _Exit runs no destructors or exit handlers and need not flush C streams, so they are flushed
  // here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// The catch keeps layout and output failures away from the caller; without it an exception would
// hit noexcept and end the process.
void Logger::Write(Level level, std::string_view message, const std::vector<Field>* line_fields) const noexcept {
  try {
    const detail::Handler& handler = *logger_->handler;
    std::string line;
    line.reserve(160 + message.size());
    detail::AppendLine(line, handler.form, std::chrono::system_clock::now(), level, message, logger_->fields,
                       line_fields);
    // The message only views `line`, so the sink has to be done with the text when this call
    // returns. Calling the sink directly also bypasses spdlog's own level filter.
    handler.sink->log(spdlog::details::log_msg(spdlog::string_view_t(), SinkLevel(level),
                                               spdlog::string_view_t(line.data(), line.size())));
  } catch (...) {
    // The output's failures stay with the output.
  }
}

Logger Logger::WithContext(const context::Context& ctx) const { return With(detail::ContextFields(ctx)); }

// Copies the existing fields and appends the new ones, keeping repeated keys. Handler and LevelVar
// are shared, so SetLevel on the result also affects this logger.
Logger Logger::With(std::vector<Field> fields) const {
  detail::Handle handle{logger_->handler, {}};
  handle.fields.reserve(logger_->fields.size() + fields.size());
  handle.fields = logger_->fields;
  for (Field& f : fields) handle.fields.push_back(std::move(f));
  return Logger(std::make_shared<const detail::Handle>(std::move(handle)), syslog_, levelVar_);
}

Logger Default() { return *DefaultCell().load(std::memory_order_acquire); }

namespace detail {
// The reference stays valid after a later InitLogger, since installed loggers are never destroyed.
const Logger& DefaultRef() { return *DefaultCell().load(std::memory_order_acquire); }
}  // namespace detail

bool IsLevelEnabled(LogLevel level) { return Default().IsLevelEnabled(level); }

Logger WithContext(const context::Context& ctx) { return Default().WithContext(ctx); }

void Print(std::string_view line) {
  // AppendLine ends the line itself, so a break kept here would become part of the message. Only
  // one is removed: "a\n\n" leaves "a\n".
  if (line.ends_with('\n')) line.remove_suffix(1);
  Default().Log(Level::Info, line);
}

void InitLogger(const Config& config) {
  // Given to both the handler and the logger below; that sharing is what makes SetLevel work after
  // this call.
  auto level_var = std::make_shared<detail::LevelVar>(LevelOf(config.Level));
  std::shared_ptr<spdlog::sinks::sink> sink;
  // "file" without a path falls through to standard output, as does an unknown output name.
  if (config.Output == "file" && !config.OutputFile.empty()) {
    sink = std::make_shared<RotatingFileSink>(config.OutputFile, RotationBytes(config.RotationSize),
                                              config.RotationCount, config.MaxAge);
  } else if (config.Output == "stderr") {
    sink = ConsoleSink<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = ConsoleSink<spdlog::sinks::stdout_sink_mt>();
  }
  // Only the exact text "json" selects JSON.
  const detail::Form form = config.Format == "json" ? detail::Form::Json : detail::Form::Text;
  auto handler = std::make_shared<const detail::Handler>(detail::Handler{form, std::move(sink), level_var});
  Logger logger = detail::Access::Make(std::make_shared<const detail::Handle>(detail::Handle{handler, {}}),
                                       std::make_shared<const Syslog>(config.Syslog), level_var);
  static auto* mutex = new std::mutex;
  static auto* installed = new std::vector<std::unique_ptr<const Logger>>;  // kept reachable
  std::lock_guard lock(*mutex);
  // The vector holds pointers, so its growth moves them but not the loggers, and the address
  // stored next stays good.
  installed->push_back(std::make_unique<const Logger>(std::move(logger)));
  // Release pairs with the acquire in Default and DefaultRef: a thread that sees the new pointer
  // also sees a fully built logger.
  DefaultCell().store(installed->back().get(), std::memory_order_release);
}

// Both objects are left undestroyed, so a call during static teardown still finds them.
void SetVersion(std::string version) {
  static auto* mutex = new std::mutex;
  static auto* stored = new std::string;
  std::lock_guard lock(*mutex);
  *stored = std::move(version);
}

}  // namespace service::logger
