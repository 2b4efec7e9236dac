/*
 * Turns a call at one of four levels into one line of the service log. NewLogger collects the
 * options into a struct that the Log keeps, and every call builds a fresh context from it, where
 * an empty field adds no key. The operands are joined only once the logger from that context has
 * the level enabled.
 */
#include "service/flow/vorlet/log/log.h"

#include "service/context/context.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"

namespace service::flow::vorlet::log {

namespace {

context::Context ContextOf(const options& o) {
  context::Context ctx = context::Background();
  if (!o.Key.empty()) ctx = ctx.WithValue(logger::tableKey, o.Key);
  if (!o.Group.empty()) ctx = ctx.WithValue(logger::groupKey, o.Group);
  if (!o.Module.empty()) ctx = ctx.WithValue(logger::moduleKey, o.Module);
  if (!o.Project.empty()) ctx = ctx.WithValue(logger::projectKey, o.Project);
  return ctx;
}

void Write(const options& o, logger::Level level, const std::vector<json::Value>& args) {
  logger::Logger l = logger::WithContext(ContextOf(o));
  if (l.Enabled(level)) l.Log(level, JoinOperands(args));
}

}  // namespace

std::string JoinOperands(const std::vector<json::Value>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Tests the index and not `out`, so an operand with an empty text still keeps its blank.
    if (i > 0) out += ' ';
    out += fmtx::Sprint(args[i]);
  }
  return out;
}

void Log::Debug(const std::vector<json::Value>& args) const { Write(o, logger::Level::Debug, args); }
void Log::Info(const std::vector<json::Value>& args) const { Write(o, logger::Level::Info, args); }
void Log::Warn(const std::vector<json::Value>& args) const { Write(o, logger::Level::Warn, args); }
void Log::Error(const std::vector<json::Value>& args) const { Write(o, logger::Level::Error, args); }

Log NewLogger(const std::vector<Option>& opts) {
  options o;
  // Options run in order, so the later of two that set the same field wins.
  for (const auto& opt : opts) opt(o);
  return Log(std::move(o));
}

}  // namespace service::flow::vorlet::log
