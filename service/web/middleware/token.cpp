/*
 * Checks a request's token in one or two stages. TokenPrepare may run ParseUserID on a lane ahead
 * of the chain and leave the outcome, a user or an exception, on the request context under
 * kPrepared. TokenMiddleware later looks there and parses the token itself when nothing fits. A
 * token of type quelt is then exchanged, and the new token goes into the Authorization header
 * before the handlers run.
 */
#include "service/web/middleware/token.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/pkg/auth/auther.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

namespace {

constexpr const char* kQueltTokenType = "quelt";
constexpr const char* kProjectTokenType = "project";

// What TokenPrepare found for the request's token.
constexpr const char* kPrepared = "vesprin.token.prepared";
struct Prepared {
  std::string token;
  pkg::auth::TokenUser user;
  std::exception_ptr failure;  // what ParseUserID threw
};

// The check of a request's token under `timeout` (none when 0); false when
// the request was answered with the error.
bool Check(pkg::auth::Auther& auth, const std::string& root, std::chrono::milliseconds timeout, RequestContext& c,
           const std::string& token) {
  context::Context ctx = c.RequestCtx();
  std::function<void()> cancel;
  // With a timeout of 0, cancel stays empty and ctx remains the request's own context.
  if (timeout.count() > 0) std::tie(ctx, cancel) = ctx.WithTimeout(timeout);
  // Runs cancel on the early returns too; it refers to cancel, which is declared first and so
  // outlives it.
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() {
      if (f) f();
    }
  } cancel_at_end{cancel};
  pkg::auth::TokenUser user;
  try {
    const auto* prepared = c.GetAs<std::shared_ptr<const Prepared>>(kPrepared);
    // A stored outcome counts for the same token text alone; otherwise the token is parsed here.
    if (prepared != nullptr && (*prepared)->token == token) {
      // Rethrown inside the try, so a failure found ahead is answered just like one found here.
      if ((*prepared)->failure) std::rethrow_exception((*prepared)->failure);
      user = (*prepared)->user;
    } else {
      user = auth.ParseUserID(ctx, token);
    }
  } catch (const std::exception& e) {
    ginx::ResError(c, e);
    return false;
  }
  if (user.Custom.TokenType == kQueltTokenType) {
    std::unique_ptr<pkg::auth::TokenInfo> info;
    try {
      // Uses the ctx from above, so parsing and exchange share one budget: of 300 ms, a parse of
      // 200 ms leaves 100 ms.
      info = auth.GenerateToken(ctx, pkg::auth::Custom{kProjectTokenType}, ginx::GetProjectID(c), root);
    } catch (const std::exception& e) {
      ginx::ResError(c, e);
      return false;
    }
    // Later handlers read the token from the header: the exchanged one replaces it there.
    c.SetRequestHeader("Authorization", fmtx::Sprintf("%s %s", info->GetTokenType(), info->GetAccessToken()));
  }
  return true;
}

}  // namespace

HandlerFunc TokenMiddleware(pkg::auth::Auther& auth, std::string root_user_name, std::vector<SkipperFunc> skippers,
                            std::chrono::milliseconds timeout) {
  return [&auth, root = std::move(root_user_name), skippers = std::move(skippers), timeout](RequestContext& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    const std::string token = ginx::GetToken(c);
    if (token.empty() || Check(auth, root, timeout, c, token)) c.Next();
  };
}

engine::PrepareFunc TokenPrepare(pkg::auth::Auther& auth, std::shared_ptr<engine::CheckLane> lane,
                                 std::chrono::milliseconds timeout, std::vector<SkipperFunc> skippers) {
  return [&auth, lane = std::move(lane), timeout, skippers = std::move(skippers)](RequestContext& c,
                                                                                  std::function<void()> done) {
    std::string token = SkipHandler(c, skippers) ? std::string() : ginx::GetToken(c);
    if (token.empty()) {
      done();
      return;
    }
    // Shared by both callbacks, so it lives until the later one is done with it.
    auto prepared = std::make_shared<Prepared>();
    prepared->token = std::move(token);
    lane->Run(
        c.RequestCtx(), timeout,
        [&auth, prepared](const context::Context& ctx) { prepared->user = auth.ParseUserID(ctx, prepared->token); },
        [&c, prepared, done = std::move(done)](std::exception_ptr failure) {
          prepared->failure = failure;
          if (failure) c.MarkRefusedAhead();  // TokenMiddleware answers it
          // Must be stored before done(), which lets the request go on to the code that reads it.
          c.Set(kPrepared, std::shared_ptr<const Prepared>(prepared));
          done();
        });
  };
}

}  // namespace service::web::middleware
