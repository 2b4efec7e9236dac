#include "apiclient/conn/refusal.h"

#include <grpcpp/support/client_interceptor.h>

#include <map>
#include <string>
#include <string_view>

#include "service/fmtx/fmtx.h"

namespace apiclient::conn {

namespace ge = ::grpc::experimental;

void Refusal::Refuse(ge::InterceptorBatchMethods* methods, ::grpc::Status status) {
  refused_ = true;
  status_ = std::move(status);
  methods->Hijack();
}

void Refusal::Answer(ge::InterceptorBatchMethods* methods) const {
  if (!refused_) return;
  if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
    methods->FailHijackedSendMessage();
  }
  if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_RECV_MESSAGE)) {
    methods->FailHijackedRecvMessage();
  }
  if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_RECV_STATUS)) {
    *methods->GetRecvStatus() = status_;
  }
}

namespace {

// The key of the first value md cannot carry; null when it can carry all.
const std::string* Unsendable(const std::multimap<std::string, std::string>& md) {
  for (const auto& [key, value] : md) {
    if (std::string_view(key).ends_with("-bin")) continue;  // sent encoded
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c > 0x7e) return &key;
    }
  }
  return nullptr;
}

// What md weighs in a server's header list (each entry its key, its value
// as sent and 32 bytes), with gRPC's own headers beside it.
std::size_t HeaderListBytes(const std::multimap<std::string, std::string>& md) {
  std::size_t bytes = kOwnHeaderBytes;
  for (const auto& [key, value] : md) {
    const std::size_t sent = std::string_view(key).ends_with("-bin") ? (value.size() * 4 + 2) / 3 : value.size();
    bytes += key.size() + sent + 32;
  }
  return bytes;
}

class MetadataCheck final : public ge::Interceptor {
 public:
  void Intercept(ge::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      const auto& md = *methods->GetSendInitialMetadata();
      if (const std::string* key = Unsendable(md)) {
        refusal_.Refuse(methods,
                        ::grpc::Status(::grpc::StatusCode::INTERNAL,
                                       service::fmtx::Sprintf(
                                           "header key %q contains value with non-printable ASCII characters", *key)));
        return;
      }
      // A server refuses a longer list by resetting the connection, and
      // with it every call on it, other projects' too: the call fails here.
      if (const std::size_t bytes = HeaderListBytes(md); bytes > kMaxHeaderListBytes) {
        refusal_.Refuse(methods, ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                service::fmtx::Sprintf("metadata size %d exceeds the limit of %d bytes",
                                                                       bytes, kMaxHeaderListBytes)));
        return;
      }
    }
    refusal_.Answer(methods);
    methods->Proceed();
  }

 private:
  Refusal refusal_;
};

class Factory final : public ge::ClientInterceptorFactoryInterface {
 public:
  ge::Interceptor* CreateClientInterceptor(ge::ClientRpcInfo*) override { return new MetadataCheck(); }
};

}  // namespace

std::unique_ptr<ge::ClientInterceptorFactoryInterface> MetadataCheckInterceptor() {
  return std::make_unique<Factory>();
}

}  // namespace apiclient::conn
