// The gRPC server's middleware chain: each middleware wraps the next handler.
// A handler takes the call context and the decoded request and returns the
// reply, or throws: a ResponseError or another std::exception is the call's
// error; anything else thrown is a fault, which the recovery middleware turns
// into an internal error.
//
// Threads: handlers and middlewares run on the server's call threads, many at
// once; everything built here is immutable once made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/web/middleware/rate_limit.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace service::web::middleware {
struct RateLimiter;
}  // namespace service::web::middleware

namespace service::grpc::middleware {

using Message = google::protobuf::Message;
using Reply = std::unique_ptr<Message>;
using Handler = std::function<Reply(const context::Context& ctx, const Message& request)>;
using Middleware = std::function<Handler(Handler next)>;

// True: the middleware lets the call through untouched.
using SkipperFunc = std::function<bool(const context::Context& ctx)>;

// Whether one skipper, asked in order, accepts the call.
bool SkipHandler(const context::Context& ctx, const std::vector<SkipperFunc>& skippers);

// handler wrapped in the middlewares; the first is the outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler handler);

// The caller's IP address for a TCP peer (no port, no brackets), the address
// text for another kind of peer, "" outside a served call.
std::string GetPeerAddr(const context::Context& ctx);
// "/<package>.<Service>/<Method>", "" outside a served call.
std::string GetMethod(const context::Context& ctx);

// Logs where the call comes from (debug), then puts the project of its
// metadata into the context's log fields. Without metadata the call fails
// with "无法获取元数据".
Middleware ProjectMiddleware(std::vector<SkipperFunc> skippers = {});

// One request of the project ("default" when the call names none) counted
// against "<project>:rate" at Count a second, the key and rule of the HTTP
// limiter, so both share one budget. Refused: "请求过于频繁"; a store failure
// is the call's error.
using web::middleware::NewLimiter;
Middleware RateLimiterMiddleware(const web::middleware::RateLimiter& settings,
                                 std::shared_ptr<web::middleware::Limiter> limiter,
                                 std::vector<SkipperFunc> skippers = {});

// Turns the handler's error into the reply api.Response {status false, code,
// info: the message localised for the code in the language of the "lang"
// metadata (else "zh") when that language has a message file, detail: the
// error's text}; the call itself succeeds. A successful api.Response has
// every "u+0027" of its result turned into "'". Loads the message files of
// locale_dir at once and throws when they cannot be read.
Middleware UnaryError(const std::string& locale_dir);

// A fault of a later step ends the call with INTERNAL "unknown request
// error" and is logged with its stack; the server goes on.
Middleware RecoveryMiddleware();
// One server span a call, named after the method.
Middleware TracingMiddleware();

}  // namespace service::grpc::middleware
