/*
 * Reaches platform services registered in etcd, over gRPC channels or plain HTTP requests. For
 * either kind a NodeSet watches the registry and turns the instances into a list of nodes. A call
 * copies that list, filters it by metadata and lets the weighted balancer choose. gRPC picks also
 * look at channel state and may wait for a connection, while REST sends at once to the chosen
 * node. The create functions build the object completely before starting its watch, because
 * updates call back into it.
 */
#include "apiclient/conn/conn.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/conn/balancer.h"
#include "apiclient/conn/http.h"
#include "apiclient/conn/refusal.h"
#include "apiclient/conn/trace.h"
#include "apiclient/errors/errors.h"
#include "service/config/mask.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"
#include "service/logger/logger.h"

namespace apiclient::conn {

namespace logger = service::logger;
using service::etcd::ServiceInstance;

// Header names that differ only in case count as one key, so "Authorization" finds
// "authorization". The cast is needed because tolower is undefined for negative char values.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// A service's own filter replaces the common one as a whole; the two are not merged. An entry with
// empty Metadata counts as having none.
std::map<std::string, std::string> FilterMap(const std::string& serviceName, const config::Config& cfg) {
  if (auto it = cfg.Services.find(serviceName); it != cfg.Services.end() && !it->second.Metadata.empty()) {
    return it->second.Metadata;
  }
  return cfg.Metadata;
}

config::Config WithDefaults(config::Config cfg) {
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  if (cfg.Limit == 0) cfg.Limit = 100;
  return cfg;
}

namespace {

constexpr std::size_t kSubsetSize = 25;

// The instance's first endpoint of scheme ("grpc" or "http"), as a node: its
// host and port, without a path, query ("?isSecure=false") or fragment.
std::optional<filter::Node> NodeOf(const ServiceInstance& instance, const std::string& scheme) {
  const std::string prefix = scheme + "://";
  for (const std::string& endpoint : instance.Endpoints) {
    if (endpoint.rfind(prefix, 0) != 0) continue;
    std::string address = endpoint.substr(prefix.size());
    if (auto end = address.find_first_of("/?#"); end != std::string::npos) address.resize(end);
    if (address.empty()) continue;
    return filter::Node{scheme, address, instance.Metadata};
  }
  return std::nullopt;
}

// The connection's subset: the instances ordered by a hash of the
// connection's own seed and their id, the first 25 kept, so that joins and
// leaves move few of them.
std::vector<ServiceInstance> Subset(std::vector<ServiceInstance> instances, std::uint64_t seed) {
  if (instances.size() <= kSubsetSize) return instances;
  // The seed stays fixed for the connection's life, so an instance keeps its rank from one update
  // to the next, and a newcomer displaces at most one of the kept 25. Other connections have other
  // seeds and so settle on other nodes.
  auto rank = [seed](const ServiceInstance& i) { return std::hash<std::string>{}(std::to_string(seed) + i.ID); };
  std::sort(instances.begin(), instances.end(),
            [&](const ServiceInstance& a, const ServiceInstance& b) { return rank(a) < rank(b); });
  instances.resize(kSubsetSize);
  return instances;
}

std::uint64_t NewSeed() {
  static std::atomic<std::uint64_t> counter{0};
  // The random value fills the low 32 bits and the counter the high ones, so two connections of
  // one process differ even when their random values agree.
  return std::random_device{}() ^ (counter.fetch_add(1) << 32);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows one service's instances of one scheme in the registry and keeps an
// entry E per node of the subset (made by make, reused while its address
// stays).
template <class E>
class NodeSet {
 public:
  using Make = std::function<E(const filter::Node&)>;

  NodeSet(std::string name, std::string scheme, bool debug, Make make)
      : name_(std::move(name)), scheme_(std::move(scheme)), debug_(debug), make_(std::move(make)),
        seed_(NewSeed()) {}

  // The callback holds a bare this, so the set must not move and must be stopped before its
  // owner's members go. The background context leaves Stop as the way to end the watch.
  void Start(const service::etcd::Registry& r) {
    watch_ = r.Watch(service::context::Background(), name_,
                     [this](const std::vector<ServiceInstance>& list) { Update(list); });
  }

  void Stop() {
    // The handle goes before the entries, since an update arriving after the clearing would fill
    // them again. It is dropped outside mu_ because Update takes that lock too.
    watch_.reset();
    std::unique_lock lock(mu_);
    entries_.clear();
  }

  // Returns a copy, so callers work without the lock, and a channel in the copy stays alive even
  // if an update drops its node meanwhile.
  std::vector<std::pair<filter::Node, E>> Snapshot() const {
    std::shared_lock lock(mu_);
    return entries_;
  }

  std::vector<filter::Node> List() const {
    std::vector<filter::Node> out;
    for (auto& [node, entry] : Snapshot()) out.push_back(node);
    return out;
  }

 private:
  void Update(const std::vector<ServiceInstance>& list) {
    // Declared outside the locks: after the swap it holds the old entries, which are then released
    // once mu_ is free.
    std::vector<std::pair<filter::Node, E>> next;
    {
      std::shared_lock lock(mu_);
      for (const ServiceInstance& instance : Subset(list, seed_)) {
        auto node = NodeOf(instance, scheme_);
        if (!node) continue;
        auto old = std::find_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return e.first.Address == node->Address; });
        // The node comes from the new registration but the entry is the old one, so a changed
        // weight or filter value takes effect without dialling again.
        next.emplace_back(*node, old != entries_.end() ? old->second : make_(*node));
      }
    }
    if (debug_) {
      std::vector<filter::Node> nodes;
      for (auto& [node, entry] : next) nodes.push_back(node);
      logger::Infof("discovery %s %s nodes: %+v", name_, scheme_, nodes);
    }
    std::unique_lock lock(mu_);
    entries_.swap(next);
  }

  const std::string name_;
  const std::string scheme_;
  const bool debug_;
  const Make make_;
  const std::uint64_t seed_;
  // Guards entries_ only; Start and Stop touch watch_ without it.
  mutable std::shared_mutex mu_;
  std::vector<std::pair<filter::Node, E>> entries_;
  std::unique_ptr<service::etcd::WatchHandle> watch_;
};

class DiscoveryConn final : public GrpcConn {
 public:
  DiscoveryConn(const std::string& name, const config::Config& cfg, const DialOptions& opts)
      : cfg_(cfg), filter_(filter::Metadata(FilterMap(name, cfg))),
        nodes_(name, "grpc", cfg.Debug, [this, opts](const filter::Node& node) { return Dial(node, opts); }) {
    // Credentials are set here, after nodes_ was given its Dial callback. That works because
    // nothing is dialled before Start. An unreadable CA file fails the construction, not a later
    // call.
    if (cfg_.Tls) {
      ::grpc::SslCredentialsOptions ssl;
      if (!cfg_.CaFile.empty()) ssl.pem_root_certs = ReadFile(cfg_.CaFile);
      creds_ = ::grpc::SslCredentials(ssl);
    } else {
      creds_ = ::grpc::InsecureChannelCredentials();
    }
  }
  ~DiscoveryConn() override { nodes_.Stop(); }

  void Start(const service::etcd::Registry& r) { nodes_.Start(r); }

  std::shared_ptr<::grpc::ChannelInterface> Pick(const char*, ::grpc::ClientContext& context, bool stream) override {
    const auto now = std::chrono::system_clock::now();
    const auto bound = now + std::chrono::seconds(cfg_.Timeout);
    // With a timeout of 60, a unary call due in 90 seconds, or without a deadline, is cut to 60,
    // and one due in 10 keeps 10. A stream keeps its own deadline, as it may well outlast the
    // timeout; for it the timeout bounds only the wait for a node.
    if (!stream && context.deadline() > bound) context.set_deadline(bound);
    const auto wait_until = stream ? bound : std::min(context.deadline(), bound);
    for (;;) {
      if (std::string why = apicontext::CancelledCall(context); !why.empty()) {
        throw proto::StatusError(::grpc::StatusCode::CANCELLED, why);
      }
      // Taken anew each round, so nodes that join or leave during the wait are noticed.
      auto entries = nodes_.Snapshot();
      std::vector<filter::Node> candidates;
      for (auto& [node, channel] : entries) candidates.push_back(node);
      const std::vector<filter::Node> passing = filter_(service::context::Background(), candidates);
      // Filled in step with ready_nodes, so that the balancer's index fits both.
      std::vector<std::shared_ptr<::grpc::Channel>> ready;
      std::vector<filter::Node> ready_nodes;
      std::shared_ptr<::grpc::Channel> pending;
      grpc_connectivity_state pending_state = GRPC_CHANNEL_IDLE;
      for (const filter::Node& node : passing) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first.Address == node.Address; });
        if (it == entries.end()) continue;
        // Passing true asks an idle channel to connect, so a pick also warms up the nodes it
        // doesn't choose.
        const grpc_connectivity_state state = it->second->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
          ready.push_back(it->second);
          ready_nodes.push_back(node);
        } else if ((state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) && !pending) {
          pending = it->second;
          pending_state = state;
        }
      }
      // One ready node is enough; the call doesn't wait for the others, and the weights are shared
      // among the ready ones only.
      if (!ready.empty()) return ready[balancer_.Pick(ready_nodes)];
      const auto t = std::chrono::system_clock::now();
      // Channels in transient failure never become pending, so when all passing nodes are failing,
      // or none pass, the call is refused at once instead of using up its time.
      if (!pending || t >= wait_until) {
        throw proto::StatusError(::grpc::StatusCode::UNAVAILABLE, "no_available_node");
      }
      // Wake on the next change of the node being connected, or soon, to see
      // the others too.
      pending->WaitForStateChange(pending_state, std::min(wait_until, t + std::chrono::milliseconds(50)));
    }
  }

  // Later picks find no nodes and fail as UNAVAILABLE; calls that already hold a channel keep it.
  // The destructor may stop the set again without harm.
  void Close() override { nodes_.Stop(); }
  std::vector<filter::Node> Nodes() const override { return nodes_.List(); }

 private:
  std::shared_ptr<::grpc::Channel> Dial(const filter::Node& node, const DialOptions& opts) {
    ::grpc::ChannelArguments args;
    // gRPC takes the limit as an int: 100 MiB gives 104857600, while 2048 MiB would be one too
    // many and is capped at 2147483647.
    const int limit = static_cast<int>(std::min<std::int64_t>(cfg_.Limit * 1048576, INT32_MAX));
    args.SetMaxReceiveMessageSize(limit);
    args.SetMaxSendMessageSize(limit);
    // Client-side health checks need a policy such as round_robin, as the default pick_first
    // doesn't run them. A server that reports itself not serving then keeps its channel from
    // READY, and Pick passes it over.
    args.SetServiceConfigJSON(
        R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})");
    // Without this, channels with the same target and arguments could share one connection through
    // the process-wide pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(TracingInterceptor());
    for (const DialOption& opt : opts) {
      if (opt.Interceptor) interceptors.push_back(opt.Interceptor());
    }
    // Outgoing calls pass the interceptors in this order, so the last one sees the metadata set by
    // those of opts.
    interceptors.push_back(MetadataCheckInterceptor());
    return ::grpc::experimental::CreateCustomChannelWithInterceptors(node.Address, creds_, args,
                                                                       std::move(interceptors));
  }

  const config::Config cfg_;
  const filter::NodeFilter filter_;
  std::shared_ptr<::grpc::ChannelCredentials> creds_;
  WeightedRoundRobin balancer_;
  NodeSet<std::shared_ptr<::grpc::Channel>> nodes_;  // last: its watch calls into the members above
};

class DiscoveryRest final : public RestClient {
 public:
  // HTTP keeps no channel per node, so the entry is a mere placeholder and the set serves as a
  // node list.
  DiscoveryRest(const std::string& name, const config::Config& cfg, const Middlewares& middlewares)
      : cfg_(cfg), filter_(filter::Metadata(FilterMap(name, cfg))), middlewares_(middlewares),
        nodes_(name, "http", cfg.Debug, [](const filter::Node&) { return true; }) {
    if (cfg_.Tls) tls_ = HttpTls{true, cfg_.CaFile.empty() ? std::string() : ReadFile(cfg_.CaFile)};
  }
  ~DiscoveryRest() override { nodes_.Stop(); }

  void Start(const service::etcd::Registry& r) { nodes_.Start(r); }

  Response Do(const service::context::Context& ctx, Request req) override {
    Handler call = [this](const service::context::Context& c, Request& r) { return Send(c, r); };
    // Wrapped from the back: middlewares A and B end up as A around B around Send, so A sees the
    // request first and the response last. Each layer owns the next one.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
      call = [mw = *it, next = std::move(call)](const service::context::Context& c, Request& r) {
        return mw(c, r, next);
      };
    }
    return call(ctx, req);
  }

  void Close() override { nodes_.Stop(); }
  std::vector<filter::Node> Nodes() const override { return nodes_.List(); }

 private:
  Response Send(const service::context::Context& ctx, Request& req) {
    const std::vector<filter::Node> passing = filter_(service::context::Background(), nodes_.List());
    // Must come before the pick, since the balancer needs a non-empty list. It is also what calls
    // get after Close.
    if (passing.empty()) throw service::errors::ResponseError(503, "NODE_NOT_FOUND", 503);
    const filter::Node& node = passing[balancer_.Pick(passing)];
    auto bound = std::chrono::system_clock::now() + std::chrono::seconds(cfg_.Timeout);
    // The earlier of the caller's deadline and the configured timeout holds.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < bound) bound = *deadline;
    HttpResult result = HttpDo(node.Address, tls_, req, bound);
    if (result.Reply.StatusCode >= 200 && result.Reply.StatusCode <= 299) return std::move(result.Reply);
    // Any status outside 2xx ends in an exception. The body should explain the refusal, so one
    // that could not be read is reported as such instead of being parsed.
    if (!result.BodyError.empty()) throw errors::NewMsg("未知原因,解析响应错误,%v", result.BodyError);
    throw errors::ParseBody(result.Reply.StatusCode, result.Reply.Body);
  }

  const config::Config cfg_;
  const filter::NodeFilter filter_;
  const Middlewares middlewares_;
  HttpTls tls_;
  WeightedRoundRobin balancer_;
  NodeSet<bool> nodes_;
};

}  // namespace

std::shared_ptr<GrpcConn> CreateConn(const std::string& serviceName, const config::Config& given,
                                     const service::etcd::Registry& r, const DialOptions& opts) {
  const config::Config cfg = WithDefaults(given);
  // The settings hold the AK and SK pair, so they are logged only through Masked.
  logger::Infof("grpc create conn,serviceName: %s config: %+v", serviceName, service::config::Masked(cfg));
  auto conn = std::make_shared<DiscoveryConn>(serviceName, cfg, opts);
  conn->Start(r);
  return conn;
}

std::shared_ptr<RestClient> CreateRestConn(const std::string& serviceName, const config::Config& given,
                                           const service::etcd::Registry& r, const Middlewares& middlewares) {
  config::Config cfg = given;
  // Only the timeout gets a default here, as the REST connection never reads Limit.
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  logger::Infof("http create conn,serviceName: %s config: %+v", serviceName, service::config::Masked(cfg));
  auto client = std::make_shared<DiscoveryRest>(serviceName, cfg, middlewares);
  client->Start(r);
  return client;
}

}  // namespace apiclient::conn
