// Log fields that travel in the call context. Every line written through a
// context form (WithContext, InfoContext ...) carries them, in a fixed order.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/logger/field.h"
#include "service/logger/log_error.h"

namespace service::logger {

// One key per field. Each holds a std::string, except stackKey (an error:
// std::shared_ptr<const std::exception>) and focusKey (a Focus). A value of
// another kind under a key counts as absent.
extern const context::Key traceIDKey;
extern const context::Key userIDKey;
extern const context::Key tagKey;
extern const context::Key stackKey;
extern const context::Key serviceKey;
extern const context::Key moduleKey;
extern const context::Key projectKey;
extern const context::Key tableKey;
extern const context::Key groupKey;
extern const context::Key suggestKey;
extern const context::Key focusKey;
extern const context::Key tableDataKey;
extern const context::Key flowKey;
extern const context::Key detailKey;

context::Context NewProjectContext(const context::Context& ctx, std::string project);
context::Context NewTableContext(const context::Context& ctx, std::string table);
context::Context NewModuleContext(const context::Context& ctx, std::string module);
// NewTableContext, then NewModuleContext.
context::Context NewTMContext(const context::Context& ctx, std::string table, std::string module);
context::Context NewGroupContext(const context::Context& ctx, std::string group);
context::Context NewFlowContext(const context::Context& ctx, std::string flow);
context::Context NewTagContext(const context::Context& ctx, std::string tag);
context::Context NewDetailContext(const context::Context& ctx, std::string detail);
context::Context NewSuggestContext(const context::Context& ctx, std::string suggest);
context::Context NewFocusContext(const context::Context& ctx, Focus focus);

// No error: ctx itself. Otherwise the error's text as the detail, and for a
// LogError also its suggestion and focus.
context::Context NewErrorContext(const context::Context& ctx,
                                 const std::shared_ptr<const std::exception>& err);
context::Context NewErrorContext(const context::Context& ctx, const std::exception& err);

// The text under the key, else "".
std::string FromTraceIDContext(const context::Context& ctx);
std::string FromUserIDContext(const context::Context& ctx);
std::string FromTagContext(const context::Context& ctx);
std::string FromModuleContext(const context::Context& ctx);
std::string FromTableContext(const context::Context& ctx);
std::string FromGroupContext(const context::Context& ctx);
std::string FromSuggestContext(const context::Context& ctx);
std::string FromTableDataContext(const context::Context& ctx);
std::string FromFlowContext(const context::Context& ctx);
std::string FromDetailContext(const context::Context& ctx);
// The text under the key, else the default logger's Syslog.ServiceName / .ProjectId.
std::string FromServiceContext(const context::Context& ctx);
std::string FromProjectContext(const context::Context& ctx);
// The stored focus, else 0.
Focus FromFocusContext(const context::Context& ctx);
// The stored error, else none.
std::shared_ptr<const std::exception> FromStackContext(const context::Context& ctx);

namespace detail {
// The log fields of a call context, in line order.
std::vector<Field> ContextFields(const context::Context& ctx);
}  // namespace detail

}  // namespace service::logger
