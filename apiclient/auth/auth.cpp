/*
 * Fetches the service's access token, caches it and attaches it to outgoing calls. Token answers
 * from the cache or shares one running Fetch: the caller that creates it goes through lead, which
 * calls getToken and publishes the outcome, while the others block in wait. The gRPC interceptor
 * and the REST middleware both end in Token. Fetches themselves travel over the quelt and core
 * holders, so their methods must stay in Exempt, or a fetch would wait for itself. lock_ guards
 * the cache and fetch_; each Fetch has its own mutex for its outcome.
 */
#include "apiclient/auth/auth.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/conn/refusal.h"
#include "apiclient/core/client.h"
#include "apiclient/errors/errors.h"
#include "apiclient/quelt/client.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"

namespace apiclient::auth {

namespace ge = ::grpc::experimental;

Client::Client(const config::Config& cfg)
    : cfg_(cfg), now_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

void Client::SetClient(std::shared_ptr<quelt::Client> queltClient, std::shared_ptr<core::Client> coreClient) {
  queltClient_ = std::move(queltClient);
  coreClient_ = std::move(coreClient);
}

void Client::SetClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(lock_);
  now_ = std::move(now);
}

std::string Client::Token(const service::context::Context& ctx) {
  // Another round happens only when wait returns none. By then the abandoned fetch has left
  // fetch_, so this caller finds a fresh token, joins a newer fetch or leads one itself.
  for (;;) {
    std::shared_ptr<Fetch> f;
    bool leads = false;
    {
      std::lock_guard lock(lock_);
      // The expiry second itself no longer counts: with ExpiresAt 1000 the cached token serves at
      // 999, and at 1000 a new one is fetched.
      if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;
      if (!fetch_) {
        fetch_ = std::make_shared<Fetch>();
        leads = true;
      }
      f = fetch_;
    }
    if (leads) return lead(ctx, f);
    if (auto token = wait(ctx, f)) return *token;
  }
}

std::string Client::lead(const service::context::Context& ctx, const std::shared_ptr<Fetch>& f) {
  // Whatever happens in the fetch, the code below must reach the notification, since the waiters
  // would otherwise sleep until their own contexts end.
  Fetch::State state = Fetch::State::kDone;
  std::string token;
  std::exception_ptr error;
  try {
    auth::Token fetched = getToken(ctx);
    token = fetched.AccessToken;
    // The token is stored and fetch_ cleared under one lock, so another caller sees either the
    // running fetch or the new token, and does not start a second fetch in between.
    std::lock_guard lock(lock_);
    authToken_ = std::move(fetched);
    hasToken_ = true;
    fetch_.reset();
  } catch (...) {
    error = std::current_exception();
    // Ended by its caller's context: those with time left try again.
    state = ctx.Done() ? Fetch::State::kGivenUp : Fetch::State::kFailed;
    std::lock_guard lock(lock_);
    fetch_.reset();
  }
  {
    // Published after fetch_ was cleared: a waiter that wakes to kGivenUp and goes back to Token
    // cannot join this finished fetch again.
    std::lock_guard lock(f->mu);
    f->state = state;
    f->token = token;
    f->error = error;
  }
  f->cv.notify_all();
  if (error) std::rethrow_exception(error);
  return token;
}

std::optional<std::string> Client::wait(const service::context::Context& ctx, const std::shared_ptr<Fetch>& f) {
  // Registered before the lock: it runs at once when ctx is already done.
  auto forget = ctx.AfterDone([f] {
    // Taking the lock before notifying closes a gap: a cancellation that falls between the loop's
    // check of ctx.Done() and its sleep would otherwise go unnoticed.
    std::lock_guard lock(f->mu);
    f->cv.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(f->mu);
  // A wake-up proves nothing by itself, so the state and the context are both checked again after
  // each one.
  while (f->state == Fetch::State::kRunning && !ctx.Done()) {
    if (deadline) {
      f->cv.wait_until(lock, *deadline);
    } else {
      f->cv.wait(lock);
    }
  }
  const Fetch::State state = f->state;
  // Released before forget, because the callback needs this lock. token and error can be read
  // without it below: they are written together with the final state and not changed again.
  lock.unlock();
  forget();
  // A finished fetch counts even if this caller's context has ended meanwhile. kRunning gets here
  // only when the context is done, and then the context's error is thrown.
  switch (state) {
    case Fetch::State::kDone: return f->token;
    case Fetch::State::kFailed: std::rethrow_exception(f->error);
    case Fetch::State::kGivenUp:
      if (!ctx.Done()) return std::nullopt;
      break;
    case Fetch::State::kRunning: break;
  }
  throw errors::NewMsg("请求token错误, %s", ctx.Err());
}

auth::Token Client::getToken(const service::context::Context& ctx) {
  api::TokenRequest request;
  request.set_ak(cfg_.AK);
  request.set_sk(cfg_.SK);
  std::optional<api::Response> reply;
  // Generic because the two services have different stub types. Getting the stub and making the
  // call are caught separately, so the error text tells a connection failure from a failed
  // request.
  auto call = [&](auto get_stub, const apicontext::Metadata* md) {
    decltype(get_stub()) stub = [&] {
      try {
        return get_stub();
      } catch (const std::exception& e) {
        throw errors::NewMsg("获取token客户端错误,%s", std::string(e.what()));
      }
    }();
    // The caller's deadline and cancellation, none of its metadata.
    ::grpc::ClientContext context;
    if (md) {
      for (const auto& [key, value] : *md) context.AddMetadata(key, value);
    }
    if (auto deadline = ctx.Deadline()) context.set_deadline(*deadline);
    const apicontext::CallLink link(ctx, context);
    try {
      reply = stub.GetToken(context, request);
    } catch (const std::exception& e) {
      throw errors::NewMsg("请求token错误, %s", std::string(e.what()));
    }
  };
  // The kind is compared exactly and decides the service: "tenant" asks quelt without metadata,
  // "project" asks core and names the project. Anything else fails before a connection is used.
  if (cfg_.Type == "tenant") {
    if (!queltClient_) throw errors::NewMsg("获取token客户端错误,%s", std::string("客户端是空"));
    call([&] { return queltClient_->GetUserServiceClient(); }, nullptr);
  } else if (cfg_.Type == "project") {
    if (!coreClient_) throw errors::NewMsg("获取token客户端错误,%s", std::string("客户端是空"));
    const apicontext::Metadata md{{"x-request-project", cfg_.ProjectId}};
    call([&] { return coreClient_->GetAppServiceClient(); }, &md);
  } else {
    throw errors::NewMsg("未知ak、sk类型");
  }
  // A call that succeeds on the wire may still carry a false status; that is a failure too,
  // reported with the reply's info and detail.
  if (reply && reply->status()) {
    auth::Token token;
    try {
      service::json::Unmarshal(reply->result(), token);
    } catch (const std::exception& e) {
      throw errors::NewMsg("解析 token 请求结果错误, %s", std::string(e.what()));
    }
    return token;
  }
  throw errors::NewMsg("响应token不成功, %s %s", reply ? reply->info() : std::string(),
                       reply ? reply->detail() : std::string());
}

std::shared_ptr<Client> NewClient(const config::Config& cfg) { return std::make_shared<Client>(cfg); }

bool Exempt(const std::string& method) {
  return method == "/quelt.UserService/GetToken" || method == "/core.AppService/GetToken" ||
         method == "/grpc.health.v1.Health/Watch";
}

std::map<std::string, std::string> GetRequestMetadata(const service::context::Context& ctx, const GetAuthClient& f,
                                                      const std::string& method,
                                                      const std::multimap<std::string, std::string>& outgoing) {
  // Exempt calls and calls with their own token return before f is asked, so they work while there
  // is no token client. An empty "authorization" counts as missing.
  if (Exempt(method)) return {};
  if (auto it = outgoing.find("authorization"); it != outgoing.end() && !it->second.empty()) return {};
  const std::shared_ptr<Client> client = f ? f() : nullptr;
  if (client == nullptr) throw errors::NewMsg("客户端上下文错误");
  return {{"authorization", client->Token(ctx)}};
}

namespace {

// Adds the token to a call before it goes. A call whose token cannot be had
// is answered here (refused) and never sent: a unary call, and a stream
// too, whose writes fail and whose end is the failure (UNAUTHENTICATED with
// the token error's text), not a bare cancellation.
class AuthInterceptor final : public ge::Interceptor {
 public:
  AuthInterceptor(ge::ClientRpcInfo* info, GetAuthClient f) : info_(info), f_(std::move(f)) {}

  void Intercept(ge::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      try {
        // The token is fetched or awaited under the caller's deadline and cancellation; a call
        // without a link gets the background context instead.
        const service::context::Context caller = apicontext::CallerContext(*info_->client_context());
        for (auto& [key, value] : GetRequestMetadata(caller, f_, info_->method(), *md)) {
          // Ahead of an empty value of the caller's: the service reads the first.
          md->emplace_hint(md->lower_bound(key), key, value);
        }
      } catch (const std::exception& e) {
        refusal_.Refuse(methods, ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, e.what()));
        return;
      }
    }
    refusal_.Answer(methods);
    methods->Proceed();
  }

 private:
  ge::ClientRpcInfo* info_;
  GetAuthClient f_;
  conn::Refusal refusal_;
};

class AuthInterceptorFactory final : public ge::ClientInterceptorFactoryInterface {
 public:
  explicit AuthInterceptorFactory(GetAuthClient f) : f_(std::move(f)) {}
  // gRPC takes ownership of the returned interceptor and deletes it with the call.
  ge::Interceptor* CreateClientInterceptor(ge::ClientRpcInfo* info) override { return new AuthInterceptor(info, f_); }

 private:
  GetAuthClient f_;
};

}  // namespace

conn::DialOption CustomCredential::Option() const {
  // The option holds a maker, not a factory: a channel takes ownership of its factories, so each
  // one is given a new factory.
  return conn::DialOption{[f = f_] { return std::make_unique<AuthInterceptorFactory>(f); }};
}

conn::Middleware CustomCredential::HttpToken() const {
  return [f = f_](const service::context::Context& ctx, conn::Request& req, const conn::Handler& next) {
    if (const apitransport::Transport* tt = apitransport::FromClientContext(ctx)) {
      for (const auto& [name, value] : tt->ReqHeader) req.Headers[name] = value;
    }
    // Set after the Transport headers, so "Request-Type: user" from there still goes out as
    // "service". A non-empty Authorization from there is kept, because the check comes later.
    req.Headers["Request-Type"] = "service";
    if (auto it = req.Headers.find("Authorization"); it == req.Headers.end() || it->second.empty()) {
      const std::shared_ptr<Client> client = f ? f() : nullptr;
      if (client == nullptr) throw errors::NewMsg("客户端上下文错误");
      req.Headers["Authorization"] = service::fmtx::Sprintf("Bearer %s", client->Token(ctx));
    }
    return next(ctx, req);
  };
}

CustomCredential NewCustomCredential(GetAuthClient f) { return CustomCredential(std::move(f)); }

}  // namespace apiclient::auth
