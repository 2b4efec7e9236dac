/*
 * Puts log fields into a call context and reads them back when a line is written. The New...
 * functions return a context with one more value under a key, and the From... functions look it
 * up, with a default when it is absent. ContextFields gathers the values into the list that Logger
 * appends to a line or binds to a derived logger. Service and project take their defaults from the
 * default logger, so reading them also depends on what InitLogger installed.
 */
#include "service/logger/log_context.h"

#include "service/logger/logger.h"
#include "service/tr/span_context.h"

namespace service::logger {

// The extern declarations in the header give these constants external linkage; without them a
// namespace-scope const would be private to this file. The trace ID, user ID, stack, service and
// table data keys have no New... function here, so their values go in through WithValue with
// exactly the type the header names.
const context::Key traceIDKey{"logger.traceID"};
const context::Key userIDKey{"logger.userID"};
const context::Key tagKey{"logger.tag"};
const context::Key stackKey{"logger.stack"};
const context::Key serviceKey{"logger.service"};
const context::Key moduleKey{"logger.module"};
const context::Key projectKey{"logger.project"};
const context::Key tableKey{"logger.table"};
const context::Key groupKey{"logger.group"};
const context::Key suggestKey{"logger.suggest"};
const context::Key focusKey{"logger.focus"};
const context::Key tableDataKey{"logger.tableData"};
const context::Key flowKey{"logger.flow"};
const context::Key detailKey{"logger.detail"};

namespace {

// Absent and stored-but-empty text look the same to the caller. Where the difference matters, as
// for service and project, the code calls Get itself.
std::string TextOf(const context::Context& ctx, const context::Key& key) {
  const std::string* v = ctx.Get<std::string>(key);
  return v ? *v : std::string();
}

// The error's text followed by its call stack where it records one.
std::string DetailedText(const std::exception& err) {
  // The pointer form of dynamic_cast yields null for other error types instead of throwing, so
  // they fall through to what().
  if (const auto* detailed = dynamic_cast<const fmtx::Detailed*>(&err)) return detailed->DetailedText();
  return err.what();
}

// Dropping empty values here lets ContextFields pass each text without checking it first.
void AddText(std::vector<Field>& out, const char* key, std::string value) {
  if (value.empty()) return;
  FieldValue v;
  v.text = std::move(value);
  out.push_back(Field{key, std::move(v)});
}

}  // namespace

context::Context NewProjectContext(const context::Context& ctx, std::string project) {
  return ctx.WithValue(projectKey, std::move(project));
}
context::Context NewTableContext(const context::Context& ctx, std::string table) {
  return ctx.WithValue(tableKey, std::move(table));
}
context::Context NewModuleContext(const context::Context& ctx, std::string module) {
  return ctx.WithValue(moduleKey, std::move(module));
}
context::Context NewTMContext(const context::Context& ctx, std::string table, std::string module) {
  return NewModuleContext(NewTableContext(ctx, std::move(table)), std::move(module));
}
context::Context NewGroupContext(const context::Context& ctx, std::string group) {
  return ctx.WithValue(groupKey, std::move(group));
}
context::Context NewFlowContext(const context::Context& ctx, std::string flow) {
  return ctx.WithValue(flowKey, std::move(flow));
}
context::Context NewTagContext(const context::Context& ctx, std::string tag) {
  return ctx.WithValue(tagKey, std::move(tag));
}
context::Context NewDetailContext(const context::Context& ctx, std::string detail) {
  return ctx.WithValue(detailKey, std::move(detail));
}
context::Context NewSuggestContext(const context::Context& ctx, std::string suggest) {
  return ctx.WithValue(suggestKey, std::move(suggest));
}
context::Context NewFocusContext(const context::Context& ctx, Focus focus) {
  return ctx.WithValue(focusKey, focus);
}

// Only texts and the focus are taken from the error, so the context does not keep it alive.
// stackKey is not set either; a `stack` field needs the error stored under that key.
context::Context NewErrorContext(const context::Context& ctx,
                                 const std::shared_ptr<const std::exception>& err) {
  if (!err) return ctx;
  return NewErrorContext(ctx, *err);
}

// The detail is what(), which for a LogError without a cause is its suggestion: LogError("retry",
// 1, nullptr) gives detail "retry", suggest "retry" and focus 1.
context::Context NewErrorContext(const context::Context& ctx, const std::exception& err) {
  context::Context out = NewDetailContext(ctx, err.what());
  // Looks at the outermost error only; a LogError held as the cause of another error adds no
  // suggestion or focus of its own.
  if (const auto* log_error = dynamic_cast<const LogError*>(&err)) {
    out = NewFocusContext(NewSuggestContext(out, log_error->Suggest), log_error->Focus);
  }
  return out;
}

std::string FromTraceIDContext(const context::Context& ctx) { return TextOf(ctx, traceIDKey); }
std::string FromUserIDContext(const context::Context& ctx) { return TextOf(ctx, userIDKey); }
std::string FromTagContext(const context::Context& ctx) { return TextOf(ctx, tagKey); }
std::string FromModuleContext(const context::Context& ctx) { return TextOf(ctx, moduleKey); }
std::string FromTableContext(const context::Context& ctx) { return TextOf(ctx, tableKey); }
std::string FromGroupContext(const context::Context& ctx) { return TextOf(ctx, groupKey); }
std::string FromSuggestContext(const context::Context& ctx) { return TextOf(ctx, suggestKey); }
std::string FromTableDataContext(const context::Context& ctx) { return TextOf(ctx, tableDataKey); }
std::string FromFlowContext(const context::Context& ctx) { return TextOf(ctx, flowKey); }
std::string FromDetailContext(const context::Context& ctx) { return TextOf(ctx, detailKey); }

// A stored empty string counts as present and wins over the default, so a context can switch the
// service off.
std::string FromServiceContext(const context::Context& ctx) {
  if (const std::string* v = ctx.Get<std::string>(serviceKey)) return *v;
  // The logger is a temporary, but the string is copied into the result before it goes away.
  return Default().SyslogConfig().ServiceName;
}

std::string FromProjectContext(const context::Context& ctx) {
  if (const std::string* v = ctx.Get<std::string>(projectKey)) return *v;
  return Default().SyslogConfig().ProjectId;
}

Focus FromFocusContext(const context::Context& ctx) {
  const Focus* v = ctx.Get<Focus>(focusKey);
  return v ? *v : 0;
}

// Returns a shared copy, so the error stays alive while the caller formats it.
std::shared_ptr<const std::exception> FromStackContext(const context::Context& ctx) {
  const auto* v = ctx.Get<std::shared_ptr<const std::exception>>(stackKey);
  return v ? *v : nullptr;
}

namespace detail {

// The order of the calls below is the order of the fields in the line, so moving one changes the
// output.
std::vector<Field> ContextFields(const context::Context& ctx) {
  std::vector<Field> out;
  AddText(out, "trace_id", FromTraceIDContext(ctx));
  AddText(out, "user_id", FromUserIDContext(ctx));
  AddText(out, "tag", FromTagContext(ctx));
  // Pushed directly, not through AddText, so a stored error yields a field even when its text is
  // empty.
  if (auto err = FromStackContext(ctx)) {
    FieldValue v;
    v.text = DetailedText(*err);
    out.push_back(Field{"stack", std::move(v)});
  }
  // The span's `traceId` is separate from the `trace_id` above; a line can carry both.
  const tr::SpanContext span = tr::SpanFromContext(ctx);
  if (span.HasTraceId()) AddText(out, "traceId", span.TraceIdHex());
  if (span.HasSpanId()) AddText(out, "spanId", span.SpanIdHex());
  // Service and project fall back to the default logger's Syslog.
  const Logger fallback = Default();
  // These pointers refer either into ctx or into the Syslog held by `fallback`, which must
  // therefore stay a named local until both have been used. They also avoid a string copy for each
  // lookup.
  const std::string* service = ctx.Get<std::string>(serviceKey);
  if (!service) service = &fallback.SyslogConfig().ServiceName;
  const std::string* project = ctx.Get<std::string>(projectKey);
  if (!project) project = &fallback.SyslogConfig().ProjectId;
  // `logType` appears only together with a service name; the project further down is added
  // regardless of it.
  if (!service->empty()) {
    AddText(out, "logType", "__syslog__");
    AddText(out, "service", *service);
  }
  AddText(out, "module", FromModuleContext(ctx));
  AddText(out, "projectId", *project);
  AddText(out, "table", FromTableContext(ctx));
  AddText(out, "group", FromGroupContext(ctx));
  AddText(out, "suggest", FromSuggestContext(ctx));
  // Zero means no focus, and negative values are left out as well.
  if (Focus focus = FromFocusContext(ctx); focus > 0) {
    FieldValue v;
    // Marks the value as an integer, which is read from `i` and not from `text`.
    v.kind = FieldValue::Kind::Int;
    v.i = focus;
    out.push_back(Field{"focus", std::move(v)});
  }
  AddText(out, "tableData", FromTableDataContext(ctx));
  AddText(out, "flow", FromFlowContext(ctx));
  AddText(out, "detail", FromDetailContext(ctx));
  return out;
}

}  // namespace detail
}  // namespace service::logger
