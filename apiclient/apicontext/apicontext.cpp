/*
 * Binds a caller's context to the gRPC context of one call. FillClientContext copies metadata,
 * trace, baggage, service name and deadline across, then returns a CallLink, whose shared State is
 * entered in a process-wide map under the gRPC context's address. CallerContext and CancelledCall
 * find that entry again from the address alone. When the caller cancels, the link's callback
 * records a reason and cancels the call; destroying the link clears the client pointer first, so a
 * late callback has nothing to touch. The map's lock and a State's lock are not held together.
 */
#include "apiclient/apicontext/apicontext.h"

#include <grpcpp/client_context.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "service/context/app_info.h"
#include "service/tr/baggage.h"
#include "service/tr/span_context.h"

namespace apiclient::apicontext {

namespace {
const service::context::Key kOutgoing{"apicontext.outgoing"};
}  // namespace

// mu guards client, reason and forget. caller is set before the State enters the map and does not
// change afterwards, so CallerContext reads it without the lock.
struct CallLink::State {
  std::mutex mu;
  ::grpc::ClientContext* client;  // null once untied
  service::context::Context caller;
  std::string reason;
  std::function<void()> forget;
};

namespace {

// The links by gRPC context. The connection sees only the gRPC context of a
// call, and gRPC gives it no room for a value of ours.
struct Links {
  std::mutex mu;
  std::unordered_map<const ::grpc::ClientContext*, std::shared_ptr<CallLink::State>> by_client;
};

Links& TheLinks() {
  // Allocated once and not destroyed, so a link that ends during program exit still finds the map.
  static Links* links = new Links();
  return *links;
}

}  // namespace

CallLink::CallLink(const service::context::Context& ctx, ::grpc::ClientContext& client)
    : state_(std::make_shared<State>()) {
  state_->client = &client;
  state_->caller = ctx;
  {
    Links& links = TheLinks();
    std::lock_guard lock(links.mu);
    links.by_client[&client] = state_;
  }
  // Registered while no lock is held: with a context that is already done the callback runs at
  // once, and it takes state->mu itself. The weak pointer keeps the callback from prolonging the
  // State's life.
  std::function<void()> forget =
      ctx.AfterDone([weak = std::weak_ptr<State>(state_), reason = std::string("context canceled")] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mu);
        if (state->client == nullptr) return;
        state->reason = reason;
        // Cancelled under the lock: the destructor needs the same lock to clear client, so the
        // gRPC context cannot go away during this call.
        state->client->TryCancel();
      });
  std::lock_guard lock(state_->mu);
  state_->forget = std::move(forget);
}

CallLink::~CallLink() {
  if (!state_) return;
  std::function<void()> forget;
  const ::grpc::ClientContext* client = nullptr;
  {
    std::lock_guard lock(state_->mu);
    client = state_->client;
    state_->client = nullptr;
    forget = std::move(state_->forget);
  }
  if (forget) forget();
  Links& links = TheLinks();
  std::lock_guard lock(links.mu);
  // A later call may have a gRPC context at the same address, so the entry goes only if it still
  // belongs to this State.
  if (auto it = links.by_client.find(client); it != links.by_client.end() && it->second == state_) {
    links.by_client.erase(it);
  }
}

CallLink::CallLink(CallLink&& other) noexcept = default;

CallLink& CallLink::operator=(CallLink&& other) noexcept {
  if (this != &other) {
    // old takes the present link and unties it at the end of this block, after state_ has received
    // the new one.
    CallLink old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

service::context::Context GetGrpcContext(const service::context::Context& ctx, const Metadata& data) {
  Metadata lower;
  for (const auto& [key, value] : data) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Keys that differ only in case become one entry: for {"A": "1", "a": "2"} the map visits "A"
    // first, so "a" ends up as "2".
    lower[k] = value;
  }
  return ctx.WithValue(kOutgoing, std::move(lower));
}

const Metadata* OutgoingMetadata(const service::context::Context& ctx) { return ctx.Get<Metadata>(kOutgoing); }

CallLink FillClientContext(const service::context::Context& ctx, ::grpc::ClientContext& client) {
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    for (const auto& [key, value] : *md) client.AddMetadata(key, value);
  }
  const service::tr::SpanContext span = service::tr::SpanFromContext(ctx);
  if (span.IsValid()) client.AddMetadata("traceparent", "00-" + span.TraceIdHex() + "-" + span.SpanIdHex() + "-01");
  if (std::string baggage = service::tr::BaggageHeader(service::tr::BaggageFromContext(ctx)); !baggage.empty()) {
    client.AddMetadata("baggage", baggage);
  }
  if (const auto* app = service::context::AppFromContext(ctx)) client.AddMetadata("x-md-service-name", app->Name);
  if (auto deadline = ctx.Deadline()) client.set_deadline(*deadline);
  return CallLink(ctx, client);
}

namespace {

std::shared_ptr<CallLink::State> LinkOf(const ::grpc::ClientContext& client) {
  Links& links = TheLinks();
  std::lock_guard lock(links.mu);
  auto it = links.by_client.find(&client);
  return it == links.by_client.end() ? nullptr : it->second;
}

}  // namespace

service::context::Context CallerContext(const ::grpc::ClientContext& client) {
  const std::shared_ptr<CallLink::State> state = LinkOf(client);
  return state ? state->caller : service::context::Background();
}

std::string CancelledCall(const ::grpc::ClientContext& client) {
  const std::shared_ptr<CallLink::State> state = LinkOf(client);
  if (!state) return {};
  // The cancellation callback may be writing reason on another thread, so it is copied under the
  // lock.
  std::lock_guard lock(state->mu);
  return state->reason;
}

}  // namespace apiclient::apicontext
