/*
 * Answers gRPC calls to any method from tables filled at run time, and keeps a log of them. A
 * reactor per call gathers the requests until reading ends, takes a reply from ReplyFor, logs the
 * call through Record, then writes the reply's messages one by one and closes with its status. The
 * public methods and the reactors meet in Impl, whose mutex guards the tables, the log and the
 * observer. The reply is picked once per call, so Program or Respond has to come before the call
 * it is meant for.
 */
#include "tests/support/fake_platform.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "service/etcd/client.h"
#include "service/etcd/registry.h"

namespace tests::support {

FakeReply FakeReply::Of(const google::protobuf::MessageLite& message) {
  FakeReply reply;
  reply.Messages.push_back(message.SerializeAsString());
  return reply;
}

// The messages are encoded here, so the pointers need to be valid only during this call; none may
// be null.
FakeReply FakeReply::Stream(const std::vector<const google::protobuf::MessageLite*>& messages) {
  FakeReply reply;
  for (const auto* message : messages) reply.Messages.push_back(message->SerializeAsString());
  return reply;
}

FakeReply FakeReply::Status(grpc::StatusCode code, std::string message) {
  FakeReply reply;
  reply.Code = code;
  reply.Message = std::move(message);
  return reply;
}

std::string FakeCall::First(const std::string& key) const {
  auto it = Metadata.find(key);
  return it == Metadata.end() ? "" : it->second;
}

// Reactors and the generic service hold plain references to this, so it must stay in place until
// the server has shut down. mu guards replies, responders, calls and on_call; the other fields are
// set by the constructor and Register without it.
struct FakePlatformService::Impl {
  std::string name;
  std::string host;
  int port = 0;
  std::unique_ptr<grpc::CallbackGenericService> service;  // outlives the server
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, FakeReply> replies;
  std::map<std::string, FakePlatformService::Responder> responders;
  std::vector<FakeCall> calls;

  std::unique_ptr<service::etcd::Registry> registry;
  service::etcd::ServiceInstance instance;
  std::function<void(const FakeCall&)> on_call;

  // The most specific entry wins. With "*" programmed as A and "/x/Y" as B, a call to "/x/Y" gets
  // B and one to "/x/Z" gets A.
  FakeReply ReplyFor(const FakeCall& call) {
    const std::string& path = call.Path;
    std::unique_lock lock(mu);
    if (auto it = responders.find(path); it != responders.end()) {
      // Copied, then run with the lock released: a responder may take its time or call Program or
      // Calls without a deadlock, and replacing it meanwhile does not destroy the one that is
      // running.
      const FakePlatformService::Responder responder = it->second;
      lock.unlock();
      return responder(call);
    }
    if (auto it = replies.find(path); it != replies.end()) return it->second;
    if (auto it = replies.find("*"); it != replies.end()) return it->second;
    return FakeReply::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path);
  }

  // The observer runs before the call joins the log, so once WaitForCalls returns, an observer
  // already in place has seen the calls it counted.
  void Record(FakeCall call) {
    {
      std::lock_guard lock(mu);
      // Under the lock, so observers see the calls one at a time, in order.
      if (on_call) on_call(call);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
};

namespace {

// A message may arrive in several slices, which are joined here. A buffer that cannot be dumped
// gives "", recorded like an empty request.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// One call: reads every request, records the call, then writes the replies.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakePlatformService::Impl& impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl) {
    call_.Path = ctx->method();
    call_.Peer = ctx->peer();
    for (const auto& [key, value] : ctx->client_metadata()) {
      call_.Metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    // in_ is a member because gRPC fills it after this returns; it must not be touched until
    // OnReadDone.
    StartRead(&in_);
  }

  // A false ok means no more requests will come, usually because the client closed its sending
  // side. The reply is picked before the call is recorded: a responder does not find its own call
  // in the log, and reprogramming after WaitForCalls returns cannot change the answer to a call it
  // counted.
  void OnReadDone(bool ok) override {
    if (ok) {
      call_.Requests.push_back(ToString(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    reply_ = impl_.ReplyFor(call_);
    impl_.Record(call_);
    if (reply_.Delay <= std::chrono::milliseconds::zero()) {
      WriteNext();
      return;
    }
    // Held apart from gRPC's threads; the reactor lives until Finish.
    std::thread([this] {
      std::unique_lock lock(mu_);
      // The predicate is tested before waiting, so a cancel that came before this thread started
      // is not missed.
      held_.wait_for(lock, reply_.Delay, [this] { return cancelled_; });
      const bool cancelled = cancelled_;
      // Released before Finish or WriteNext, since either can lead to OnDone, which deletes the
      // reactor and mu_ with it.
      lock.unlock();
      if (cancelled) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      } else {
        WriteNext();
      }
    }).detach();
  }

  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    held_.notify_all();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    WriteNext();
  }

  // gRPC calls this last, after the other callbacks have returned. CreateReactor made the object
  // with new and nothing else owns it.
  void OnDone() override { delete this; }

 private:
  // gRPC allows one write at a time, so each call starts one and OnWriteDone comes back here for
  // the next: two messages give write, write, Finish. Messages go out even when Code is an error;
  // the status follows them.
  void WriteNext() {
    if (next_ < reply_.Messages.size()) {
      grpc::Slice slice(reply_.Messages[next_++]);
      // Held in a member because the buffer must live until OnWriteDone.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
      return;
    }
    Finish(reply_.Code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(reply_.Code, reply_.Message));
  }

  FakePlatformService::Impl& impl_;
  FakeCall call_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  FakeReply reply_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable held_;
  bool cancelled_ = false;  // under mu_
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakePlatformService::Impl& impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(impl_, ctx);
  }

 private:
  FakePlatformService::Impl& impl_;
};

}  // namespace

FakePlatformService::FakePlatformService(std::string name, std::string host, int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->host = std::move(host);
  impl_->service = std::make_unique<Service>(*impl_);
  // Must precede BuildAndStart, which decides then whether the server gets a health service;
  // SetServing relies on there being one.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(impl_->host + ":" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &impl_->port);
  builder.RegisterCallbackGenericService(impl_->service.get());
  impl_->server = builder.BuildAndStart();
  // gRPC stores the port it really bound in impl_->port, also when 0 was asked for, and leaves 0
  // when binding failed.
  if (!impl_->server || impl_->port == 0) {
    throw std::runtime_error("fake platform service " + impl_->name + ": cannot listen on " + impl_->host + ":" +
                             std::to_string(port));
  }
}

// Leaves etcd first, so the address is withdrawn before it stops answering. Errors there are
// swallowed, as a destructor must not throw.
FakePlatformService::~FakePlatformService() {
  if (impl_->registry) {
    try {
      auto [ctx, cancel] = service::context::Background().WithTimeout(std::chrono::seconds(5));
      impl_->registry->Deregister(ctx, impl_->instance);
      cancel();
    } catch (const std::exception&) {
      // The record goes with its lease.
    }
    impl_->registry.reset();
  }
  // A deadline of now cancels open calls instead of letting them finish, which also wakes held
  // replies. Wait comes before impl_ is freed, because the reactors refer to it.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

const std::string& FakePlatformService::Name() const { return impl_->name; }

int FakePlatformService::Port() const { return impl_->port; }

std::string FakePlatformService::Address() const { return impl_->host + ":" + std::to_string(impl_->port); }

void FakePlatformService::Program(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

void FakePlatformService::Respond(const std::string& path, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responders[path] = std::move(responder);
}

std::vector<FakeCall> FakePlatformService::Calls(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeCall> out;
  for (const FakeCall& call : impl_->calls) {
    if (path.empty() || call.Path == path) out.push_back(call);
  }
  return out;
}

std::vector<FakeCall> FakePlatformService::WaitForCalls(std::size_t count, const std::string& path,
                                                        std::chrono::milliseconds timeout) const {
  auto matching = [&] {
    std::size_t n = 0;
    for (const FakeCall& call : impl_->calls) n += path.empty() || call.Path == path;
    return n;
  };
  std::unique_lock lock(impl_->mu);
  // Returns at once if enough calls are already logged. matching reads calls, so it is only run
  // with mu held, here and in the error text.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return matching() >= count; })) {
    throw std::runtime_error("fake platform service " + impl_->name + ": " + std::to_string(matching()) + " of " +
                             std::to_string(count) + " calls" + (path.empty() ? "" : " on " + path) +
                             " arrived in time");
  }
  // Calls locks mu itself, so it must be free by now. A call arriving in between is included:
  // waiting for 2 may return 3.
  lock.unlock();
  return Calls(path);
}

void FakePlatformService::SetServing(bool serving) {
  impl_->server->GetHealthCheckService()->SetServingStatus(serving);
}

void FakePlatformService::OnCall(std::function<void(const FakeCall&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->on_call = std::move(observer);
}

void FakePlatformService::Register(service::etcd::Client& client, std::map<std::string, std::string> metadata,
                                   std::string version) {
  // Uses the bound port, so a service started with port 0 still registers an address that can be
  // reached. The instance is kept because the destructor deregisters the same record.
  impl_->instance.ID = impl_->name + "-" + std::to_string(impl_->port);
  impl_->instance.Name = impl_->name;
  impl_->instance.Version = std::move(version);
  impl_->instance.Metadata = std::move(metadata);
  impl_->instance.Endpoints = {"grpc://" + Address()};
  if (!impl_->registry) impl_->registry = std::make_unique<service::etcd::Registry>(client);
  auto [ctx, cancel] = service::context::Background().WithTimeout(std::chrono::seconds(10));
  impl_->registry->Register(ctx, impl_->instance);
  cancel();
}

}  // namespace tests::support
