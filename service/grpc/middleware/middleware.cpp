/*
 * Wraps gRPC handlers in layers for project context, rate limiting, error replies, recovery and
 * tracing. Each middleware takes the next handler and returns one that works around it, and Chain
 * nests them. Data travels inward through the context, which some layers replace before calling
 * on, and failures travel outward as exceptions. UnaryError ends that path by turning exceptions
 * into ordinary replies, so its place in the chain decides which layers still see a failure.
 */
#include "service/grpc/middleware/middleware.h"

#include <google/protobuf/message.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "service/errors/errors.h"
#include "service/errors/response_error.h"
#include "service/errors/stack.h"
#include "service/grpc/status.h"
#include "service/grpc/transport.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/tr/tracer.h"
#include "service/web/middleware/config.h"
#include "service/web/i18n/bundle.h"
#include "service/web/i18n/localizer.h"

namespace service::grpc::middleware {

// Stops at the first skipper that says yes; an empty list skips nothing.
bool SkipHandler(const context::Context& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const SkipperFunc& skipper : skippers) {
    if (skipper(ctx)) return true;
  }
  return false;
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  // Wrapping runs from last to first so that the first middleware ends up outermost: [A, B] around
  // h gives A(B(h)), and A sees the call first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

// Reduces the transport's peer text to the bare host. "ipv6:[a::b]:50" loses its scheme, then its
// port, then its brackets, and gives "a::b"; "unix:/run/x" gives "/run/x". Without a server
// transport the result is empty.
std::string GetPeerAddr(const context::Context& ctx) {
  const ServerTransport* transport = FromServerContext(ctx);
  if (transport == nullptr) return "";
  const std::string& peer = transport->Peer;
  const auto scheme_end = peer.find(':');
  if (scheme_end == std::string::npos) return peer;
  const std::string scheme = peer.substr(0, scheme_end);
  std::string address = peer.substr(scheme_end + 1);
  if (scheme != "ipv4" && scheme != "ipv6") return address;
  // The last colon is the one before the port; an IPv6 host has colons of its own.
  const auto port = address.rfind(':');
  if (port != std::string::npos) address.resize(port);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  return address;
}

std::string GetMethod(const context::Context& ctx) {
  const ServerTransport* transport = FromServerContext(ctx);
  return transport == nullptr ? "" : transport->Method;
}

namespace {

// A header may occur several times, so all its values are gathered; a missing header or transport
// gives an empty list.
std::vector<std::string> Values(const ServerTransport* transport, const std::string& key) {
  std::vector<std::string> out;
  if (transport == nullptr) return out;
  auto [begin, end] = transport->Header.equal_range(key);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

}  // namespace

Middleware ProjectMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](Handler next) -> Handler {
    return [skippers, next = std::move(next)](const context::Context& ctx, const Message& request) {
      const ServerTransport* transport = FromServerContext(ctx);
      // Logged before the skippers are asked, so skipped calls appear in the log too.
      logger::WithContext(ctx).Debugf(
          "客户端请求信息: peerAddr=%s,x-forwarded-for=%+v,x-real-ip=%+v,authority=%+v,method=%s", GetPeerAddr(ctx),
          Values(transport, "x-forwarded-for"), Values(transport, "x-real-ip"), Values(transport, ":authority"),
          GetMethod(ctx));
      if (SkipHandler(ctx, skippers)) return next(ctx, request);
      const apiclient::metadata::MetaData md = apiclient::metadata::GetMetaData(ctx);
      if (md.ProjectId.empty()) return next(ctx, request);
      // Handlers further in get the context that carries the project; a call without one keeps its
      // context unchanged.
      return next(logger::NewProjectContext(ctx, md.ProjectId), request);
    };
  };
}

Middleware RateLimiterMiddleware(const web::middleware::RateLimiter& settings,
                                 std::shared_ptr<web::middleware::Limiter> limiter,
                                 std::vector<SkipperFunc> skippers) {
  // Read once while the chain is built, so a later change to the settings has no effect on it.
  const std::int64_t count = settings.Count;
  if (count <= 0 || !limiter) {
    // As over HTTP: no budget to count against.
    logger::Warnf("rate limit: count %d admits every request", static_cast<long long>(count));
    return [](Handler next) { return next; };
  }
  return [count, limiter = std::move(limiter), skippers = std::move(skippers)](Handler next) -> Handler {
    return [count, limiter, skippers, next = std::move(next)](const context::Context& ctx, const Message& request) {
      // Checked before the limiter is asked, so a skipped call uses up no budget.
      if (SkipHandler(ctx, skippers)) return next(ctx, request);
      std::string project = apiclient::metadata::GetMetaData(ctx).ProjectId;
      // The budget is kept per project, and calls that name none share the one called "default".
      if (project.empty()) project = "default";
      const web::middleware::LimitResult result =
          NewLimiter(ctx, *limiter, web::middleware::PerSecond(count), project);
      // Thrown as a plain error, so an enclosing UnaryError answers it as a bad request with this
      // text as its message.
      if (result.Allowed == 0) throw std::runtime_error("请求过于频繁");
      return next(ctx, request);
    };
  };
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since that would match everywhere and the loop
// would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Builds the failure reply in three steps: settle on a ResponseError, log its cause, then choose
// the text by language. A ResponseError found in the exception keeps its code and data; another
// exception becomes a copy of ErrBadRequest carrying its message.
Reply ErrorReply(const context::Context& ctx, const std::shared_ptr<const web::i18n::Bundle>& bundle,
                 const std::exception& handler_error) {
  errors::ResponseError reply_error;
  if (const errors::ResponseError* response = errors::UnWrapResponse(handler_error)) {
    reply_error = *response;
  } else {
    reply_error = errors::ErrBadRequest;
    reply_error.ERR = errors::CurrentError();
    reply_error.Message = handler_error.what();
  }
  // Only an error with an underlying cause is logged. The cause also fills an empty message, which
  // serves below as the fallback text.
  if (reply_error.ERR) {
    if (reply_error.Message.empty()) reply_error.Message = reply_error.ERR->what();
    const logger::Logger log = logger::WithContext(logger::NewErrorContext(ctx, reply_error.ERR));
    if (reply_error.StatusCode >= 400 && reply_error.StatusCode <= 499) {
      log.Errorf("%s", "服务处理发生错误");
    } else if (reply_error.StatusCode >= 500) {
      log.Errorf("%s", "服务器端发生了一些未知的、不可预测的错误");
    }
  }
  std::string lang;
  if (const ServerTransport* transport = FromServerContext(ctx)) lang = transport->First("lang");
  if (lang.empty()) lang = "zh";

  auto reply = std::make_unique<api::Response>();
  reply->set_status(false);
  reply->set_detail(handler_error.what());
  bool localised = false;
  // The match is exact: a "lang" header of "en-US" does not find a bundle language "en".
  for (const std::string& language : bundle->Languages()) localised = localised || language == lang;
  if (localised) {
    const web::i18n::Localizer localizer(bundle, lang, "", "");
    const std::string id = std::to_string(reply_error.Code);
    std::optional<std::string> info =
        reply_error.Data.is_null() ? localizer.Localize(id) : localizer.Localize(id, reply_error.Data);
    reply->set_code(reply_error.Code);
    // A missing or empty translation falls back to the error's own message.
    reply->set_info(info && !info->empty() ? *info : reply_error.Message);
  } else {
    reply->set_code(400);
    reply->set_info(reply_error.Message);
  }
  return reply;
}

}  // namespace

// The bundle is loaded once, when the middleware is made, and shared by the handlers it wraps.
Middleware UnaryError(const std::string& locale_dir) {
  std::shared_ptr<const web::i18n::Bundle> bundle = web::i18n::Bundle::Load(locale_dir);
  return [bundle](Handler next) -> Handler {
    return [bundle, next = std::move(next)](const context::Context& ctx, const Message& request) -> Reply {
      Reply reply;
      try {
        reply = next(ctx, request);
      } catch (const std::exception& e) {
        // The failure leaves here as a normal reply with status false, so layers outside this one
        // see a call that succeeded.
        return ErrorReply(ctx, bundle, e);
      }
      // The cast gives null for a null reply or another message type, and those pass through
      // untouched.
      if (auto* response = dynamic_cast<api::Response*>(reply.get()); response && !response->result().empty()) {
        ReplaceAll(*response->mutable_result(), "u+0027", "'");
      }
      return reply;
    };
  };
}

// Deals with thrown values that do not derive from std::exception, such as an int, which the catch
// clauses of the other layers here do not match. Ordinary exceptions pass through unchanged.
Middleware RecoveryMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](const context::Context& ctx, const Message& request) -> Reply {
      try {
        return next(ctx, request);
      } catch (const std::exception&) {
        throw;  // the call's error
      } catch (...) {
        // Must stay alive while the stack is in use, because the pointer below refers into this
        // error.
        const errors::Error here = errors::WithStack(errors::New("unknown request error"));
        const auto* stack = errors::As<errors::StackError>(*here);
        logger::WithContext(ctx)
            .WithField("stack", stack ? stack->StackText() : std::string())
            .Errorf("[panic]: %v", std::string("a fault that is no error"));
        // From here on the fault is a StatusError with a fixed text; the details stay in the log.
        throw StatusError(::grpc::StatusCode::INTERNAL, "unknown request error");
      }
    };
  };
}

Middleware TracingMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](const context::Context& ctx, const Message& request) -> Reply {
      auto [span_ctx, span] = tr::Start(ctx, GetMethod(ctx));
      try {
        // The inner handlers run with the span's context, not the caller's, so what they read from
        // the context belongs to this span.
        Reply reply = next(span_ctx, request);
        span.End();
        return reply;
      } catch (const std::exception& e) {
        // The text is recorded before the span ends, and the rethrow leaves the failure visible to
        // outer layers. If UnaryError sits further in, failures arrive as replies and this branch
        // does not run for them.
        span.SetError(e.what());
        span.End();
        throw;
      }
    };
  };
}

}  // namespace service::grpc::middleware
