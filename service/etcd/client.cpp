/*
 * Talks to an etcd cluster over gRPC on behalf of Client, whose copied-around state is one shared
 * Impl. Unary requests go through Impl::Call, which picks a connection, sends the token and lets
 * Retry decide on a fresh log-in or the next endpoint. Lease renewal and watches use streams
 * instead, run on threads by tasks that add themselves to Impl and hold it by shared_ptr, so it
 * outlives the Client while a handle exists. NewConn must fill the connection list before anything
 * else runs, and Close stops the registered tasks.
 */
#include "service/etcd/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "service/errors/errors.h"
#include "service/etcd/proto/rpc.grpc.pb.h"
#include "service/grpc/status.h"
#include "service/logger/logger.h"

namespace service::etcd {

// The gRPC runtime, not our service::grpc.
namespace grpc = ::grpc;

namespace pb = etcdserverpb;
// gRPC deadlines are wall-clock time points.
using Clock = std::chrono::system_clock;

namespace {

// Applies when a context has no deadline, and to the log-in a watch makes between two streams.
constexpr auto kDefaultCallTimeout = std::chrono::seconds(10);
// DialTimeout 0 leaves the dial unbounded upstream; a start-up that hangs on
// an unreachable cluster helps nobody, so it gets a bound too.
constexpr std::int64_t kDefaultDialSeconds = 5;
// A watch that keeps failing waits 200, 400, 800, 1600 and then 3000 ms between streams.
constexpr auto kRetryMin = std::chrono::milliseconds(200);
constexpr auto kRetryMax = std::chrono::milliseconds(3000);

// The server's own errors keep their text ("etcdserver: ..."); transport
// errors read as gRPC status texts.
std::string StatusText(const grpc::Status& status) {
  // Comes first so that a timeout reads the same whatever message came with it; NewConn throws
  // this same text when its dial times out.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return "context deadline exceeded";
  const std::string& message = status.error_message();
  if (message.starts_with("etcdserver: ")) return message;
  // Plain grpc names the runtime in this namespace, so the service's own helper is reached by its
  // full path.
  return ::service::grpc::StatusText(status);
}

// Carries a failed status out of Call, RenewOnce or Authenticate once no retry is left for it.
class StatusError : public std::runtime_error {
 public:
  explicit StatusError(const grpc::Status& status) : std::runtime_error(StatusText(status)), code(status.error_code()) {}
  grpc::StatusCode code;
};


KeyValue FromPb(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.Key = kv.key();
  out.Value = kv.value();
  out.CreateRevision = kv.create_revision();
  out.ModRevision = kv.mod_revision();
  out.Version = kv.version();
  out.Lease = kv.lease();
  return out;
}

// For exceptions that have no caller to go to, such as those from callbacks on task threads. The
// text is passed as an argument, so a percent sign in it is not read as a format.
void LogError(const std::exception& e, const char* text) {
  logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", text);
}

// One endpoint: its channel and stubs.
struct Conn {
  // Kept exactly as given, scheme included, because SetEndpoints matches connections by this
  // string.
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
  std::unique_ptr<pb::Cluster::Stub> cluster;
};

std::shared_ptr<Conn> MakeConn(const std::string& endpoint) {
  std::string target = endpoint;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (target.starts_with("http://")) {
    target = target.substr(7);
  } else if (target.starts_with("https://")) {
    target = target.substr(8);
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }
  if (const std::size_t slash = target.find('/'); slash != std::string::npos) target.resize(slash);
  grpc::ChannelArguments args;
  // A restarted member is found again within seconds, not minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000);
  // A watch on a half-open connection would otherwise wait forever.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  // With the ping interval above, a silent peer is given up after about 40 seconds, which ends the
  // watch's Read and lets it reconnect.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  auto conn = std::make_shared<Conn>();
  conn->endpoint = endpoint;
  conn->channel = grpc::CreateCustomChannel(target, creds, args);
  conn->kv = pb::KV::NewStub(conn->channel);
  conn->lease = pb::Lease::NewStub(conn->channel);
  conn->watch = pb::Watch::NewStub(conn->channel);
  conn->auth = pb::Auth::NewStub(conn->channel);
  conn->cluster = pb::Cluster::NewStub(conn->channel);
  return conn;
}

// A task with a thread of its own that Close stops. Stop cancels the call
// in progress (`active_`) and waits for the thread, unless it is that thread.
class Background {
 public:
  virtual ~Background() = default;

  void Stop() noexcept {
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so that a task between its check of stop_ and its wait cannot miss the
      // wake-up. Cancelling under the same lock keeps the context alive meanwhile, as tasks clear
      // active_ under mu_ before the context is destroyed.
      stop_ = true;
      if (active_ != nullptr) active_->TryCancel();
    }
    cv_.notify_all();
    // Close and a handle's destructor may both stop the same task. The second one waits here, then
    // finds the thread no longer joinable.
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 protected:
  template <class Fn>
  void Start(Fn run) {
    // Call this last in a derived constructor: the thread may use the derived members at once.
    std::lock_guard lock(join_mu_);
    thread_ = std::thread(std::move(run));
  }

  std::mutex mu_;  // guards stop_, active_ and what the task adds
  std::condition_variable cv_;
  bool stop_ = false;
  grpc::ClientContext* active_ = nullptr;

 private:
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace

struct Client::Impl {
  Config config;
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards conns, current, token
  std::vector<std::shared_ptr<Conn>> conns;  // one per endpoint, in order
  // Index into conns. The list is never empty once NewConn has filled it, so conns[current] is
  // valid wherever mu is held.
  std::size_t current = 0;
  std::string token;
  std::mutex auth_mu;  // one log-in at a time
  // Held while Close stops the tasks, so that none is freed under it. Task
  // threads never take it.
  std::mutex tasks_mu;
  // Not owned: a task adds itself in its constructor and removes itself in its destructor.
  std::set<Background*> tasks;

  // The current connection, or when it is down the first one after it that
  // is up (the current one when none is).
  std::shared_ptr<Conn> Serving() {
    std::lock_guard lock(mu);
    // GetState(true) also asks an idle channel to connect, so looking for a live endpoint wakes
    // the others. With a single endpoint there is no choice and the state is not read.
    if (conns.size() < 2 || conns[current]->channel->GetState(true) == GRPC_CHANNEL_READY) return conns[current];
    for (std::size_t step = 1; step < conns.size(); ++step) {
      const std::size_t i = (current + step) % conns.size();
      if (conns[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
        current = i;
        break;
      }
    }
    // With none ready the current one is still returned; calls then wait for it because Prepare
    // sets wait_for_ready.
    return conns[current];
  }
  std::string Token() {
    std::lock_guard lock(mu);
    return token;
  }

  std::size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  // The connection after `failed` that is ready, else simply the next one.
  void MoveOn(const Conn& failed) {
    std::lock_guard lock(mu);
    // When several calls fail on the same connection, only the first moves on; the rest find
    // current already changed. Comparing addresses works because the caller still holds its Conn,
    // so the address cannot have been reused.
    if (conns[current].get() != &failed || conns.size() < 2) return;
    // With three connections and current at 2, this tries 0 and then 1. If neither is ready,
    // current becomes 0.
    for (std::size_t step = 1; step < conns.size(); ++step) {
      const std::size_t i = (current + step) % conns.size();
      if (conns[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
        current = i;
        return;
      }
    }
    current = (current + 1) % conns.size();
  }

  // Serves the endpoints from now on, keeping the connections to those
  // already known and the one in use when it is still listed.
  void SetEndpoints(const std::vector<std::string>& endpoints) {
    std::lock_guard lock(mu);
    // Calls hold their own shared_ptr, so a connection dropped from the list lives until its last
    // call ends.
    const std::shared_ptr<Conn> serving = conns[current];
    std::vector<std::shared_ptr<Conn>> next;
    std::size_t next_current = 0;
    for (const std::string& endpoint : endpoints) {
      std::shared_ptr<Conn> conn;
      for (const auto& known : conns) {
        if (known->endpoint == endpoint) conn = known;
      }
      if (!conn) conn = MakeConn(endpoint);
      // If the connection in use is no longer listed, next_current stays 0 and the first new
      // endpoint takes over.
      if (conn == serving) next_current = next.size();
      next.push_back(std::move(conn));
    }
    conns = std::move(next);
    current = next_current;
  }

  std::vector<std::string> Endpoints() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& conn : conns) out.push_back(conn->endpoint);
    return out;
  }

  // Calls wait for their connection to come up, within their deadline.
  void Prepare(grpc::ClientContext& cc, Clock::time_point deadline, const std::string& tok) {
    cc.set_deadline(deadline);
    // Without this, a call on a channel that is still reconnecting would fail at once with
    // UNAVAILABLE.
    cc.set_wait_for_ready(true);
    if (!tok.empty()) cc.AddMetadata("token", tok);
  }

  // Logs in again unless another call has done so since `stale` was used.
  void Authenticate(const Conn& conn, Clock::time_point deadline, const std::string& stale) {
    std::lock_guard auth_lock(auth_mu);
    // Of several calls refused with the same token, the first to get auth_mu logs in. The others
    // then see a token that differs from their stale one and return to retry with it.
    if (Token() != stale) return;
    pb::AuthenticateRequest request;
    request.set_name(config.Username);
    request.set_password(config.Password);
    pb::AuthenticateResponse response;
    grpc::ClientContext cc;
    cc.set_deadline(deadline);
    cc.set_wait_for_ready(true);
    const grpc::Status status = conn.auth->Authenticate(&cc, request, &response);
    if (!status.ok()) throw StatusError(status);
    // Taken only for the assignment: holding mu during the request would block every call that
    // needs Serving or Token.
    std::lock_guard lock(mu);
    token = response.token();
  }

  static Clock::time_point DeadlineOf(const context::Context& ctx) {
    if (const auto deadline = ctx.Deadline()) return *deadline;
    return Clock::now() + kDefaultCallTimeout;
  }

  // Runs fn(conn, client context) until it succeeds: once more after a
  // fresh log-in when the token is refused, and on the next endpoints when
  // the current one is unavailable.
  template <class Fn>
  void Call(const context::Context& ctx, Fn&& fn) {
    if (closed) throw std::runtime_error("etcdclient: client is closed");
    if (ctx.Done()) throw std::runtime_error(ctx.Err());
    // Fixed once for all attempts, the log-in included, so retries do not lengthen the call.
    const auto deadline = DeadlineOf(ctx);
    bool relogged = false;
    std::size_t moved = 0;
    for (;;) {
      const std::shared_ptr<Conn> conn = Serving();
      const std::string tok = Token();
      // A ClientContext serves a single call, so each attempt makes its own.
      grpc::ClientContext cc;
      Prepare(cc, deadline, tok);
      const grpc::Status status = fn(*conn, cc);
      if (status.ok()) return;
      if (Retry(status, *conn, deadline, tok, relogged, moved)) continue;
      throw StatusError(status);
    }
  }

  // Whether a failed call is tried again: once after logging in again when
  // the server refused the token, and on the next endpoint while one is
  // unavailable and time is left.
  bool Retry(const grpc::Status& status, Conn& conn, Clock::time_point deadline, const std::string& tok,
             bool& relogged, std::size_t& moved) {
    // relogged belongs to the caller's loop and limits it to one log-in per call. If the log-in
    // itself fails, its StatusError replaces the original refusal.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && !config.Username.empty() && !relogged) {
      relogged = true;
      Authenticate(conn, deadline, tok);
      return true;
    }
    // With three endpoints, moved reaches 1 and 2 and allows two more attempts; the third failure
    // gives 3 < 3 and ends the call. A single endpoint is never retried here.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && ++moved < Count() && Clock::now() < deadline) {
      MoveOn(conn);
      return true;
    }
    return false;
  }

  // One keep-alive exchange on a stream of its own, cancellable through
  // `active` (set while the exchange runs).
  std::int64_t RenewOnce(std::int64_t lease, Clock::time_point deadline, std::mutex* active_mu,
                         grpc::ClientContext** active) {
    if (closed) throw std::runtime_error("etcdclient: client is closed");
    bool relogged = false;
    std::size_t moved = 0;
    for (;;) {
      const std::shared_ptr<Conn> conn = Serving();
      const std::string tok = Token();
      grpc::ClientContext cc;
      Prepare(cc, deadline, tok);
      // KeepAliveOnce passes null for both pointers; its exchange ends by the deadline alone.
      if (active != nullptr) {
        std::lock_guard lock(*active_mu);
        *active = &cc;
      }
      // Declared after cc and so destroyed before it, on return, retry and throw alike. Stop can
      // therefore never cancel a context that is gone.
      struct Clear {
        std::mutex* mu;
        grpc::ClientContext** active;
        ~Clear() {
          if (active == nullptr) return;
          std::lock_guard lock(*mu);
          *active = nullptr;
        }
      } clear{active_mu, active};
      auto stream = conn->lease->LeaseKeepAlive(&cc);
      pb::LeaseKeepAliveRequest request;
      request.set_id(lease);
      pb::LeaseKeepAliveResponse response;
      // A failed Write skips the Read; Finish then tells why the stream broke.
      bool answered = stream->Write(request) && stream->Read(&response);
      if (answered) stream->WritesDone();
      const grpc::Status status = stream->Finish();
      // Once the answer is in, the stream's final status no longer matters. The value may be 0 or
      // less, which KeepAliveTask takes as a lost lease.
      if (answered) return response.ttl();
      if (status.ok()) throw std::runtime_error("etcdclient: keep-alive stream closed without an answer");
      if (Retry(status, *conn, deadline, tok, relogged, moved)) continue;
      throw StatusError(status);
    }
  }

  void Add(Background* task) {
    std::lock_guard lock(tasks_mu);
    tasks.insert(task);
  }
  void Remove(Background* task) {
    std::lock_guard lock(tasks_mu);
    tasks.erase(task);
  }
  void StopTasks() {
    std::lock_guard lock(tasks_mu);
    // Stop joins each thread, so after this loop no listed task is running, except one whose own
    // thread made this call. A handle destroyed later stops and removes itself again, which then
    // does nothing.
    for (Background* task : tasks) task->Stop();
    tasks.clear();
  }

  // The members' client URLs become the endpoints (kept when the list
  // names none).
  void SyncMembers(const context::Context& ctx) {
    pb::MemberListRequest request;
    pb::MemberListResponse response;
    Call(ctx, [&](Conn& conn, grpc::ClientContext& cc) { return conn.cluster->MemberList(&cc, request, &response); });
    std::vector<std::string> urls;
    for (const pb::Member& member : response.members()) {
      // A learner does not vote and turns away most client requests, so it is no use as an
      // endpoint.
      if (member.islearner()) continue;
      urls.insert(urls.end(), member.clienturls().begin(), member.clienturls().end());
    }
    // An empty list would break the rule that conns has at least one entry. URLs spelt differently
    // from the configured endpoints count as new and get connections of their own.
    if (!urls.empty()) SetEndpoints(urls);
  }

  // Must stay the last member: it is destroyed first, and its destructor still uses tasks_mu and
  // tasks through Remove.
  std::unique_ptr<Background> sync;  // the auto-sync task, when there is one

};

namespace {

using Impl = Client::Impl;

// Waits on cv until `until` or stop; returns false when stopped.
bool Pause(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop,
           Clock::time_point until) {
  // The caller holds the lock; it is released while waiting and held again on return. A time
  // already past returns at once.
  cv.wait_until(lock, until, [&] { return stop; });
  return !stop;
}

class KeepAliveTask final : public KeepAliveHandle, public Background {
 public:
  KeepAliveTask(std::shared_ptr<Impl> impl, std::int64_t lease, std::int64_t ttl, LeaseLostFunc on_lost)
      : impl_(std::move(impl)), lease_(lease), ttl_(std::max<std::int64_t>(ttl, 1)), on_lost_(std::move(on_lost)) {
    impl_->Add(this);
    Start([this] { Run(); });
  }
  ~KeepAliveTask() override {
    // Must happen here and not in the base destructor, since by then the members Run uses would be
    // destroyed.
    Stop();
    impl_->Remove(this);
  }

  bool Lost() const override { return lost_; }

 private:
  static std::chrono::milliseconds Third(std::int64_t ttl) {
    // Renewing at a third of the lifetime leaves room for retries: a ttl of 10 gives 3333 ms.
    return std::max(std::chrono::milliseconds(ttl * 1000 / 3), std::chrono::milliseconds(100));
  }

  void Run() {
    // The time at which the lease must be taken as expired unless a renewal succeeds first.
    auto lost_at = Clock::now() + std::chrono::seconds(ttl_);
    auto next = Clock::now() + Third(ttl_);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!Pause(lock, cv_, stop_, next)) return;
      }
      const auto now = Clock::now();
      // One attempt gets at most 3 seconds, so a hanging one leaves time for others: with a ttl of
      // 10, the renewal begun at 3.3 s ends by 6.3 s.
      const auto attempt_end = std::min(lost_at, now + std::chrono::seconds(3));
      try {
        // Close to expiry an attempt still gets 500 ms: one begun at 9.8 s of 10 may run until
        // 10.3 s.
        const std::int64_t ttl = impl_->RenewOnce(lease_, std::max(attempt_end, now + std::chrono::milliseconds(500)),
                                                  &mu_, &active_);
        // The server answers with no time left when the lease has expired or is unknown, so
        // retrying is pointless.
        if (ttl <= 0) break;
        lost_at = Clock::now() + std::chrono::seconds(ttl);
        next = Clock::now() + Third(ttl);
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(mu_);
          // A renewal cancelled by Stop also lands here; it is a normal end, and the lease must
          // not be reported as lost.
          if (stop_) return;
        }
        if (Clock::now() >= lost_at) break;
        logger::Debugf("etcd lease %d keep-alive failed: %s", lease_, std::string(e.what()));
        // Retries come every half second, and the last one starts no later than the expiry time.
        next = std::min(lost_at, Clock::now() + std::chrono::milliseconds(500));
      }
    }
    // Set before the callback so that Lost() is already true inside it.
    lost_ = true;
    if (!on_lost_) return;
    try {
      on_lost_();
    } catch (const std::exception& e) {
      LogError(e, "etcd lease lost callback failed");
    }
  }

  std::shared_ptr<Impl> impl_;
  const std::int64_t lease_;
  const std::int64_t ttl_;
  LeaseLostFunc on_lost_;
  std::atomic<bool> lost_{false};
};

class WatchTask final : public WatchHandle, public Background {
 public:
  WatchTask(std::shared_ptr<Impl> impl, std::string prefix, std::int64_t start_revision, WatchFunc fn)
      : impl_(std::move(impl)), prefix_(std::move(prefix)), next_revision_(start_revision), fn_(std::move(fn)) {
    impl_->Add(this);
    Start([this] { Run(); });
  }
  ~WatchTask() override {
    // Ends the thread while the members it uses still exist; this also waits for a callback in
    // progress.
    Stop();
    impl_->Remove(this);
  }

 private:
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void Run() {
    auto backoff = kRetryMin;
    for (;;) {
      const std::shared_ptr<Conn> conn = impl_->Serving();
      const std::string tok = impl_->Token();
      // No deadline is set: a watch stream is meant to stay open until it breaks or is cancelled.
      grpc::ClientContext cc;
      cc.set_wait_for_ready(true);
      if (!tok.empty()) cc.AddMetadata("token", tok);
      {
        std::lock_guard lock(mu_);
        // Checking stop_ and publishing the context under one lock leaves no gap: either this sees
        // the stop, or Stop sees the context and cancels it.
        if (stop_) return;
        active_ = &cc;
      }
      const bool created = Stream(*conn, cc);
      {
        std::lock_guard lock(mu_);
        active_ = nullptr;
        if (stop_) return;
      }
      // A stream that got as far as a created watch shows the server was reachable, so the delay
      // starts over.
      if (created) backoff = kRetryMin;
      // A refused token ends the stream, or cancels the watch (as denied).
      const bool refused = status_.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
                           cancel_reason_.find("permission denied") != std::string::npos ||
                           cancel_reason_.find("auth token") != std::string::npos;
      // The reason text is needed besides the status, because Stream cancels the call itself after
      // a server-side cancel and the status then no longer shows the refusal.
      if (refused && !impl_->config.Username.empty()) {
        try {
          impl_->Authenticate(*conn, Clock::now() + kDefaultCallTimeout, tok);
        } catch (const std::exception& e) {
          // Not fatal: the loop waits out the backoff and tries the whole round again.
          logger::Warnf("etcd watch %s: log-in failed: %s", prefix_, std::string(e.what()));
        }
      } else if (status_.error_code() == grpc::StatusCode::UNAVAILABLE) {
        impl_->MoveOn(*conn);
      }
      std::unique_lock lock(mu_);
      if (!Pause(lock, cv_, stop_, Clock::now() + backoff)) return;
      backoff = std::min(backoff * 2, kRetryMax);
    }
  }

  // One stream: create the watch, deliver its events until the stream
  // ends. Returns whether the watch was created; status_ tells why it ended.
  bool Stream(Conn& conn, grpc::ClientContext& cc) {
    auto stream = conn.watch->Watch(&cc);
    pb::WatchRequest create;
    auto* request = create.mutable_create_request();
    request->set_key(prefix_);
    request->set_range_end(PrefixEnd(prefix_));
    // 0 asks for changes from now on; after the first stream this is the revision to resume at.
    request->set_start_revision(next_revision_);
    bool created = false;
    cancel_reason_.clear();
    pb::WatchResponse response;
    if (stream->Write(create)) {
      while (stream->Read(&response)) {
        if (response.created()) {
          created = true;
          // From now: the changes after the revision the watch began at.
          if (next_revision_ == 0) next_revision_ = response.header().revision() + 1;
        }
        // Tested before canceled, since etcd sets both when the start revision is compacted.
        // cancel_reason_ stays empty, so Run does not take this for a refused token.
        if (response.compact_revision() > 0) {
          logger::Warnf("etcd watch %s: revisions before %d were compacted", prefix_, response.compact_revision());
          // The oldest revision still available; the changes before it are not delivered.
          next_revision_ = response.compact_revision();
          cc.TryCancel();
          break;
        }
        if (response.canceled()) {
          cancel_reason_ = response.cancel_reason();
          if (!cancel_reason_.empty()) logger::Warnf("etcd watch %s: canceled: %s", prefix_, cancel_reason_);
          cc.TryCancel();
          break;
        }
        // Created and progress answers carry no events, and the callback is not run for them.
        if (response.events_size() == 0) continue;
        std::vector<Event> events;
        events.reserve(static_cast<std::size_t>(response.events_size()));
        for (const mvccpb::Event& e : response.events()) {
          Event event;
          event.Type = e.type() == mvccpb::Event::DELETE ? EventType::Delete : EventType::Put;
          event.Kv = FromPb(e.kv());
          // Resuming one past the newest event seen avoids repeats: after an event at revision 57
          // the next stream starts at 58. It advances before the callback runs, so a batch whose
          // callback throws is not delivered again.
          next_revision_ = std::max(next_revision_, event.Kv.ModRevision + 1);
          events.push_back(std::move(event));
        }
        if (!fn_) continue;
        try {
          // Runs on the watch thread, so nothing more is read from the stream until it returns.
          fn_(events);
        } catch (const std::exception& e) {
          LogError(e, "etcd watch callback failed");
        }
      }
    }
    // Reached after every outcome, a failed Write too, and gives Run the status it chooses its
    // next step by.
    status_ = stream->Finish();
    return created;
  }

  std::shared_ptr<Impl> impl_;
  const std::string prefix_;
  std::int64_t next_revision_;  // the watch thread's only
  WatchFunc fn_;
  grpc::Status status_;        // how the last stream ended
  std::string cancel_reason_;  // why the server cancelled it, if it did
};

// Refreshes the endpoints from the member list every interval. Owned by the
// client's Impl, which it does not keep alive; Close stops it.
class SyncTask final : public Background {
 public:
  // A raw pointer, because Impl owns this task and a shared_ptr back would keep both alive
  // forever.
  SyncTask(Impl* impl, std::chrono::nanoseconds interval) : impl_(impl), interval_(interval) {
    impl_->Add(this);
    Start([this] { Run(); });
  }
  ~SyncTask() override {
    Stop();
    impl_->Remove(this);
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval_);
        // The wait comes first, so the first refresh happens one full interval after the start.
        if (!Pause(lock, cv_, stop_, until)) return;
      }
      try {
        // This call is not put in active_, so the 5 seconds also bound how long Stop may wait for
        // the thread.
        auto [ctx, cancel] = context::Background().WithTimeout(std::chrono::seconds(5));
        impl_->SyncMembers(ctx);
        cancel();
      } catch (const std::exception& e) {
        // The endpoints stay as they were until a later round succeeds.
        logger::Debugf("etcd member list: %s", std::string(e.what()));
      }
    }
  }

  Impl* impl_;
  const std::chrono::nanoseconds interval_;
};

// A default-constructed Client has no Impl. The request methods come through here and throw; Close
// and Endpoints handle that case themselves.
Impl& Checked(const std::shared_ptr<Impl>& impl) {
  if (!impl) throw std::runtime_error("etcdclient: no connection");
  return *impl;
}

}  // namespace

// Gives the exclusive end of the key range that starts with prefix, by raising the last byte that
// can be raised: "ab" gives "ac", and "a" followed by 0xff gives "b".
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    // Compared as unsigned, since a plain char may be signed and 0xff would then read as -1.
    if (static_cast<unsigned char>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  // No byte could be raised; etcd reads a range end of one zero byte as every key from the start
  // key on.
  return std::string(1, '\0');
}

Client::Client() = default;
Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // An exception leaving a destructor would end the program, so it is logged here.
  try {
    Close();
  } catch (const std::exception& e) {
    LogError(e, "关闭etcd错误");
  }
}

void Client::Close() {
  // The exchange lets only the first Close through; later ones return at once, even if the first
  // is still stopping tasks.
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->StopTasks();
}

GetResponse Client::Get(const context::Context& ctx, const std::string& key) {
  GetResponse out;
  pb::RangeRequest request;
  request.set_key(key);
  pb::RangeResponse response;
  Checked(impl_).Call(ctx, [&](Conn& conn, grpc::ClientContext& cc) { return conn.kv->Range(&cc, request, &response); });
  out.Revision = response.header().revision();
  // A missing key is no error: Kvs stays empty while Revision is still set.
  for (const auto& kv : response.kvs()) out.Kvs.push_back(FromPb(kv));
  return out;
}

GetResponse Client::GetPrefix(const context::Context& ctx, const std::string& prefix) {
  GetResponse out;
  pb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  // Results come in ascending key order.
  request.set_sort_order(pb::RangeRequest::ASCEND);
  request.set_sort_target(pb::RangeRequest::KEY);
  pb::RangeResponse response;
  Checked(impl_).Call(ctx, [&](Conn& conn, grpc::ClientContext& cc) { return conn.kv->Range(&cc, request, &response); });
  out.Revision = response.header().revision();
  for (const auto& kv : response.kvs()) out.Kvs.push_back(FromPb(kv));
  return out;
}

std::int64_t Client::Put(const context::Context& ctx, const std::string& key, const std::string& value,
                         std::int64_t lease) {
  pb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  // 0 attaches no lease.
  request.set_lease(lease);
  pb::PutResponse response;
  Checked(impl_).Call(ctx, [&](Conn& conn, grpc::ClientContext& cc) { return conn.kv->Put(&cc, request, &response); });
  return response.header().revision();
}

std::int64_t Client::Delete(const context::Context& ctx, const std::string& key) {
  pb::DeleteRangeRequest request;
  request.set_key(key);
  pb::DeleteRangeResponse response;
  Checked(impl_).Call(ctx,
                      [&](Conn& conn, grpc::ClientContext& cc) { return conn.kv->DeleteRange(&cc, request, &response); });
  // 0 when the key did not exist, which is not an error.
  return response.deleted();
}

std::int64_t Client::DeletePrefix(const context::Context& ctx, const std::string& prefix) {
  pb::DeleteRangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  pb::DeleteRangeResponse response;
  Checked(impl_).Call(ctx,
                      [&](Conn& conn, grpc::ClientContext& cc) { return conn.kv->DeleteRange(&cc, request, &response); });
  return response.deleted();
}

std::int64_t Client::Grant(const context::Context& ctx, std::int64_t ttl) {
  pb::LeaseGrantRequest request;
  request.set_ttl(ttl);
  pb::LeaseGrantResponse response;
  Checked(impl_).Call(ctx,
                      [&](Conn& conn, grpc::ClientContext& cc) { return conn.lease->LeaseGrant(&cc, request, &response); });
  // The answer has an error field of its own, so an OK status alone does not mean the lease was
  // granted.
  if (!response.error().empty()) throw std::runtime_error(response.error());
  return response.id();
}

void Client::Revoke(const context::Context& ctx, std::int64_t lease) {
  pb::LeaseRevokeRequest request;
  request.set_id(lease);
  pb::LeaseRevokeResponse response;
  Checked(impl_).Call(
      ctx, [&](Conn& conn, grpc::ClientContext& cc) { return conn.lease->LeaseRevoke(&cc, request, &response); });
}

std::int64_t Client::KeepAliveOnce(const context::Context& ctx, std::int64_t lease) {
  Impl& impl = Checked(impl_);
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  // Skips Call, because a renewal is a stream and RenewOnce has its own retry loop.
  return impl.RenewOnce(lease, Impl::DeadlineOf(ctx), nullptr, nullptr);
}

// The ttl should be the one the lease was granted with, as it sets the time of the first renewal
// and of expiry until the server answers; values below 1 count as 1. Destroying the handle stops
// the renewals but does not revoke the lease.
std::unique_ptr<KeepAliveHandle> Client::KeepAlive(std::int64_t lease, std::int64_t ttl, LeaseLostFunc on_lost) {
  if (Checked(impl_).closed) throw std::runtime_error("etcdclient: client is closed");
  return std::make_unique<KeepAliveTask>(impl_, lease, ttl, std::move(on_lost));
}

void Client::Sync(const context::Context& ctx) {
  Impl& impl = Checked(impl_);
  if (impl.closed) throw std::runtime_error("etcdclient: client is closed");
  impl.SyncMembers(ctx);
}

std::vector<std::string> Client::Endpoints() const { return impl_ ? impl_->Endpoints() : std::vector<std::string>{}; }

// The callback runs on the watch's own thread, and destroying the handle ends the watch.
std::unique_ptr<WatchHandle> Client::Watch(const std::string& prefix, std::int64_t start_revision, WatchFunc fn) {
  if (Checked(impl_).closed) throw std::runtime_error("etcdclient: client is closed");
  return std::make_unique<WatchTask>(impl_, prefix, start_revision, std::move(fn));
}

std::unique_ptr<Client> NewConn(const Config& config) {
  try {
    // The rest of the client relies on there being at least one connection.
    if (config.Endpoints.empty()) throw std::runtime_error("etcdclient: no available endpoints");
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    for (const std::string& endpoint : config.Endpoints) impl->conns.push_back(MakeConn(endpoint));
    const std::int64_t seconds = config.DialTimeout > 0 ? config.DialTimeout : kDefaultDialSeconds;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Dial every endpoint at once; the first in list order that is up serves.
    bool ready = false;
    while (!ready) {
      for (std::size_t i = 0; i < impl->conns.size(); ++i) {
        // Asking with true starts the connection attempt, so the first pass sets all endpoints
        // dialling.
        if (impl->conns[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
          impl->current = i;
          ready = true;
          break;
        }
      }
      if (ready) break;
      const auto now = Clock::now();
      if (now >= deadline) throw std::runtime_error("context deadline exceeded");
      const auto& first = impl->conns.front()->channel;
      // Only the first channel is waited on, so the wait is capped at 20 ms and a change on
      // another endpoint is noticed soon after.
      first->WaitForStateChange(first->GetState(false), std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    // The token is still empty here and equals the stale value passed, so the log-in does take
    // place. It shares the dial's deadline.
    if (!config.Username.empty()) impl->Authenticate(*impl->conns[impl->current], deadline, impl->token);
    // Started after the log-in, so its first member list request already has a token.
    if (config.AutoSyncInterval.count() > 0) impl->sync = std::make_unique<SyncTask>(impl.get(), config.AutoSyncInterval);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  } catch (const std::exception&) {
    // Each failure above leaves as one error that wraps its cause.
    errors::Throw(errors::Errorf("创建etcd客户端错误: %w", errors::CurrentError()));
  }
}

std::unique_ptr<Client> New(const Config& config) { return NewConn(config); }

}  // namespace service::etcd
