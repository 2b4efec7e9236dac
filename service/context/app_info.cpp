/*
 * Keeps an AppInfo in a context under a key private to these two functions, compared by address.
 */
#include "service/context/app_info.h"

namespace service::context {

namespace {
const Key kAppInfo{"context.app_info"};
}  // namespace

Context NewAppContext(const Context& ctx, AppInfo app) { return ctx.WithValue(kAppInfo, std::move(app)); }

const AppInfo* AppFromContext(const Context& ctx) { return ctx.Get<AppInfo>(kAppInfo); }

}  // namespace service::context
