/*
 * Serves unary gRPC methods as raw bytes, parsing requests and serializing replies itself instead
 * of relying on generated service classes. InitGrpcServer turns the configuration into options and
 * a middleware list, and Handle joins that list with each method's handler into one chain. An
 * arriving call goes from the handler stored in Methods to Impl::Serve, which parses the request,
 * builds the call's context, runs the chain and maps exceptions to a status. Handle and
 * SetBaseContext must come before Start, because running calls read what they set without a lock.
 */
#include "service/app/grpc_server.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "service/grpc/status.h"
#include "service/grpc/transport.h"
#include "service/redisdb/client.h"
#include "service/web/middleware/redis_rate.h"

namespace service::app {

namespace mw = grpc::middleware;

std::string GrpcAddress(const std::string& host, std::int64_t port) {
  // Host "::1" with port 9000 gives "[::1]:9000"; without brackets the port could not be told from
  // the address.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

using RawHandler =
    std::function<::grpc::Status(::grpc::ServerContext*, const ::grpc::ByteBuffer*, ::grpc::ByteBuffer*)>;

// Methods by path, served as raw bytes.
class Methods final : public ::grpc::Service {
 public:
  void Add(const char* path, RawHandler fn) {
    // The library takes over both raw allocations: the service owns the method, and the method
    // owns its handler. The path is kept as a bare pointer, so its text must stay in place.
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        path, ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<Methods, ::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            [fn = std::move(fn)](Methods*, ::grpc::ServerContext* c, const ::grpc::ByteBuffer* in,
                                 ::grpc::ByteBuffer* out) { return fn(c, in, out); },
            this)));
  }
};

std::string ToString(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  // A buffer may be split over several slices; they are joined because parsing needs one
  // contiguous string.
  for (const ::grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ServerTransport TransportOf(::grpc::ServerContext& c, const std::string& path) {
  grpc::ServerTransport transport;
  transport.Method = path;
  transport.Peer = c.peer();
  // Keys and values are string_refs, which are not null-terminated, hence the explicit sizes.
  for (const auto& [key, value] : c.client_metadata()) {
    transport.Header.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  const ::grpc::string_ref authority = c.ExperimentalGetAuthority();
  if (!authority.empty()) transport.Header.emplace(":authority", std::string(authority.data(), authority.size()));
  return transport;
}

}  // namespace

struct GrpcServer::Impl {
  GrpcServerOptions options;
  std::vector<mw::Middleware> middlewares;
  // A deque, since growth at its end leaves references to the earlier names valid; a vector could
  // move them.
  std::deque<std::string> paths;  // the method names must outlive the server
  Methods methods;
  // Declared after paths and methods, so it is destroyed before them.
  std::unique_ptr<::grpc::Server> server;
  context::Context base;  // set before Start, then only read
  int port = 0;
  std::once_flag stopped;

  ::grpc::Status Serve(::grpc::ServerContext& c, const std::string& path, const mw::Handler& chain,
                       const google::protobuf::Message& prototype, const ::grpc::ByteBuffer& in,
                       ::grpc::ByteBuffer& out) {
    std::unique_ptr<google::protobuf::Message> request(prototype.New());
    // A request that does not parse is answered here, before the chain, so no middleware sees it.
    if (!request->ParseFromString(ToString(in))) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
    }
    context::Context ctx = grpc::NewServerContext(base, TransportOf(c, path));
    // Both start as no-ops so that they can be called below whether or not a limit was set.
    std::function<void()> cancel_deadline = [] {};
    std::function<void()> cancel_timeout = [] {};
    // gRPC reports a call without a client deadline as time_point::max().
    if (c.deadline() != std::chrono::system_clock::time_point::max()) {
      std::tie(ctx, cancel_deadline) = ctx.WithDeadline(c.deadline());
    }
    if (options.Timeout.count() > 0) std::tie(ctx, cancel_timeout) = ctx.WithTimeout(options.Timeout);
    ::grpc::Status status;
    // Keeps exceptions from reaching the gRPC runtime: a StatusError keeps its own status, while
    // others, including the missing reply below, become UNKNOWN.
    try {
      mw::Reply reply = chain(ctx, *request);
      if (!reply) throw std::runtime_error("the handler gave no reply");
      ::grpc::Slice slice(reply->SerializeAsString());
      out = ::grpc::ByteBuffer(&slice, 1);
    } catch (const grpc::StatusError& e) {
      status = e.Status();
    } catch (const std::exception& e) {
      status = ::grpc::Status(::grpc::StatusCode::UNKNOWN, e.what());
    } catch (...) {
      status = ::grpc::Status(::grpc::StatusCode::UNKNOWN, "unknown error");
    }
    // Reached on success and failure alike, as the clauses above swallow the exception. The
    // timeout goes first because its context derives from the deadline's.
    cancel_timeout();
    cancel_deadline();
    return status;
  }
};

GrpcServer::GrpcServer(GrpcServerOptions options, std::vector<mw::Middleware> middlewares)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->middlewares = std::move(middlewares);
}

GrpcServer::~GrpcServer() { Stop(); }

const GrpcServerOptions& GrpcServer::Options() const { return impl_->options; }

void GrpcServer::Handle(const std::string& path, const google::protobuf::Message& prototype, mw::Handler handler) {
  if (impl_->server) throw std::logic_error("grpc server: " + path + " registered after start");
  // The stored copy, not the parameter, is what gRPC and the lambda below go on referring to after
  // this call.
  const std::string& name = impl_->paths.emplace_back(path);
  mw::Handler chain = mw::Chain(impl_->middlewares, std::move(handler));
  // The caller's prototype is only borrowed, so an empty message of its type is kept; Serve
  // creates each request from it.
  std::shared_ptr<const google::protobuf::Message> request_type(prototype.New());
  Impl* impl = impl_.get();
  impl_->methods.Add(name.c_str(), [impl, &name, chain = std::move(chain), request_type](
                                       ::grpc::ServerContext* c, const ::grpc::ByteBuffer* in,
                                       ::grpc::ByteBuffer* out) {
    return impl->Serve(*c, name, chain, *request_type, *in, *out);
  });
}

void GrpcServer::SetBaseContext(context::Context base) { impl_->base = std::move(base); }

void GrpcServer::Start() {
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(impl_->options.Address, ::grpc::InsecureServerCredentials(), &impl_->port);
  builder.SetMaxReceiveMessageSize(static_cast<int>(impl_->options.MaxRecvMsgSize));
  builder.SetMaxSendMessageSize(static_cast<int>(impl_->options.MaxSendMsgSize));
  builder.RegisterService(&impl_->methods);
  impl_->server = builder.BuildAndStart();
  // gRPC leaves the port at 0 when it could not bind. Dropping the server makes a later Stop
  // return at once.
  if (!impl_->server || impl_->port == 0) {
    impl_->server.reset();
    throw std::runtime_error("grpc server: cannot listen on " + impl_->options.Address);
  }
}

int GrpcServer::Port() const { return impl_->port; }

void GrpcServer::Stop() {
  if (!impl_->server) return;
  // Callers arriving during a stop wait here until the first one has finished, so each returns
  // with the server down. A server that never started returns above and leaves the flag unused.
  std::call_once(impl_->stopped, [this] {
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  });
}

std::unique_ptr<GrpcServer> InitGrpcServer(const config::Config& app, const Grpc& grpc,
                                           std::shared_ptr<redisdb::Ring> ring) {
  std::vector<mw::Middleware> middlewares = grpc.Middlewares;
  // Sits inside the router's own middlewares, so an exception thrown by one of those passes it by
  // and is caught in Serve.
  middlewares.push_back(mw::RecoveryMiddleware());
  middlewares.push_back(mw::TracingMiddleware());
  middlewares.push_back(mw::ProjectMiddleware());
  if (ring && app.RateLimiter.Enable) {
    middlewares.push_back(mw::RateLimiterMiddleware(
        app.RateLimiter, std::make_shared<web::middleware::RedisLimiter>(std::move(ring))));
  }
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  if (!app.LocaleDir.empty() && std::filesystem::exists(app.LocaleDir, ec)) {
    middlewares.push_back(mw::UnaryError(app.LocaleDir));
  }
  const config::GRPC& settings = app.Server.GRPC;
  GrpcServerOptions options;
  options.Address = GrpcAddress(settings.Host, settings.Port);
  // A Limit of 4 gives 4194304 bytes, and 0 gives 104857600. Start narrows the value to int, which
  // holds at most 2047 whole MiB.
  const std::int64_t limit = (settings.Limit == 0 ? 100 : settings.Limit) * 1024 * 1024;
  options.MaxRecvMsgSize = limit;
  options.MaxSendMsgSize = limit;
  options.Timeout = std::chrono::seconds(settings.Timeout);
  auto server = std::make_unique<GrpcServer>(std::move(options), std::move(middlewares));
  // Registers while the server is not yet started, as Handle requires.
  if (grpc.Router != nullptr) grpc.Router->Register(*server);
  return server;
}

}  // namespace service::app
