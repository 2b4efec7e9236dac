#include "apiclient/auth/auth.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/apitransport/apitransport.h"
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

std::string Client::Token() {
  std::lock_guard lock(lock_);
  if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;
  authToken_ = getToken();
  hasToken_ = true;
  return authToken_.AccessToken;
}

auth::Token Client::getToken() {
  api::TokenRequest request;
  request.set_ak(cfg_.AK);
  request.set_sk(cfg_.SK);
  std::optional<api::Response> reply;
  auto call = [&](auto get_stub, const apicontext::Metadata* md) {
    decltype(get_stub()) stub = [&] {
      try {
        return get_stub();
      } catch (const std::exception& e) {
        throw errors::NewMsg("获取token客户端错误,%s", std::string(e.what()));
      }
    }();
    ::grpc::ClientContext context;
    apicontext::CallLink link;
    if (md) {
      link = apicontext::FillClientContext(apicontext::GetGrpcContext(service::context::Background(), *md), context);
    }
    try {
      reply = stub.GetToken(context, request);
    } catch (const std::exception& e) {
      throw errors::NewMsg("请求token错误, %s", std::string(e.what()));
    }
  };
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

std::map<std::string, std::string> GetRequestMetadata(const GetAuthClient& f, const std::string& method,
                                                      const std::multimap<std::string, std::string>& outgoing) {
  if (Exempt(method)) return {};
  if (auto it = outgoing.find("authorization"); it != outgoing.end() && !it->second.empty()) return {};
  const std::shared_ptr<Client> client = f ? f() : nullptr;
  if (client == nullptr) throw errors::NewMsg("客户端上下文错误");
  return {{"authorization", client->Token()}};
}

namespace {

// Adds the token to a call before it goes. A call whose token cannot be had
// is answered here (hijacked) and never sent: a unary call, and a stream
// too, whose writes fail and whose end is the failure (UNAUTHENTICATED with
// the token error's text), not a bare cancellation.
class AuthInterceptor final : public ge::Interceptor {
 public:
  AuthInterceptor(ge::ClientRpcInfo* info, GetAuthClient f) : info_(info), f_(std::move(f)) {}

  void Intercept(ge::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      try {
        for (auto& [key, value] : GetRequestMetadata(f_, info_->method(), *md)) {
          // Ahead of an empty value of the caller's: the service reads the first.
          md->emplace_hint(md->lower_bound(key), key, value);
        }
      } catch (const std::exception& e) {
        failure_ = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, e.what());
        hijacked_ = true;
        methods->Hijack();
        return;
      }
    }
    if (hijacked_) {
      if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
        methods->FailHijackedSendMessage();
      }
      if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_RECV_MESSAGE)) {
        methods->FailHijackedRecvMessage();
      }
      if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_RECV_STATUS)) {
        *methods->GetRecvStatus() = failure_;
      }
    }
    methods->Proceed();
  }

 private:
  ge::ClientRpcInfo* info_;
  GetAuthClient f_;
  bool hijacked_ = false;
  ::grpc::Status failure_;
};

class AuthInterceptorFactory final : public ge::ClientInterceptorFactoryInterface {
 public:
  explicit AuthInterceptorFactory(GetAuthClient f) : f_(std::move(f)) {}
  ge::Interceptor* CreateClientInterceptor(ge::ClientRpcInfo* info) override { return new AuthInterceptor(info, f_); }

 private:
  GetAuthClient f_;
};

}  // namespace

conn::DialOption CustomCredential::Option() const {
  return conn::DialOption{[f = f_] { return std::make_unique<AuthInterceptorFactory>(f); }};
}

conn::Middleware CustomCredential::HttpToken() const {
  return [f = f_](const service::context::Context& ctx, conn::Request& req, const conn::Handler& next) {
    if (const apitransport::Transport* tt = apitransport::FromClientContext(ctx)) {
      for (const auto& [name, value] : tt->ReqHeader) req.Headers[name] = value;
    }
    req.Headers["Request-Type"] = "service";
    if (auto it = req.Headers.find("Authorization"); it == req.Headers.end() || it->second.empty()) {
      const std::shared_ptr<Client> client = f ? f() : nullptr;
      if (client == nullptr) throw errors::NewMsg("客户端上下文错误");
      req.Headers["Authorization"] = service::fmtx::Sprintf("Bearer %s", client->Token());
    }
    return next(ctx, req);
  };
}

CustomCredential NewCustomCredential(GetAuthClient f) { return CustomCredential(std::move(f)); }

}  // namespace apiclient::auth
