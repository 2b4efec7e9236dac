// The websocket push service: the object the wiring builds once, its eleven
// queue receivers and the websocket endpoint.
//
// Threads: built on the main task. The queue adapter calls the message
// callbacks on its handler tasks (service/mq/handler_pool.h, on the wiring's
// worker pool); each callback runs the kind's handler there, before it
// returns, so a handler that falls behind holds the adapter's bounded
// hand-off and through it the broker (nothing waits unbounded in between).
// Handlers run concurrently; what they share lives in the registries, each
// under its own lock (model/entity/channel_map.h); a fan-out asks for the
// token round of what it offers and never waits for it (token_batcher.h,
// whose rounds run on a thread of their own). Connections run on their
// strands (session.h) and make their blocking calls on the HTTP server's
// worker pool, which is the wiring's too. Connect and Lost run on the
// adapter's callback thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/delivery/shared_frame.h"
#include "internal/app/api/websocket.h"
#include "internal/app/config/threads.h"
#include "internal/app/model/entity/channel_map.h"
#include "internal/app/model/entity/websocket.h"
#include "service/context/context.h"
#include "service/json/value.h"
#include "service/mq/mq.h"
#include "service/web/engine/check_lane.h"

namespace apiclient {
class Client;
}
namespace service::entitys {
struct Tag;
}
namespace service::cron {
class Cron;
}
namespace service::gormdb {
class Client;
}
namespace service::interfaces {
class DataAquisitionClient;
}
namespace service::pkg::auth {
class Auther;
}
namespace service::redisdb {
class Client;
}
namespace service::web::engine {
class WebsocketConn;
}

namespace app::api {

class DataSubscriptions;
class DocLocks;
class CallLanes;
template <class T>
class HeldWrites;
struct HeldPermissions;
class PermissionBatches;
struct OnlineChange;
struct Kind;
class RecordRefresh;
class Session;
class WarnPlatform;
class WarnStatsLocks;
class WebsocketService;
std::shared_ptr<WarnStatsLocks> MakeWarnStatsLocks();
// The retries of statistics changes that Redis kept from being made whole,
// and of confirmations waiting for their warning (warn_stats_handle.cpp),
// handed to ws's lanes once a second; Now: at once. Stop ends them and says
// how many changes are still held or waiting.
void StartWarnRetries(WarnStatsLocks& locks, WebsocketService& ws);
void RetryWarnStatsNow(WarnStatsLocks& locks, WebsocketService& ws);
std::size_t StopWarnRetries(WarnStatsLocks& locks);
// The changes not made so far (held, waiting, dropped, in the making).
std::size_t UnmadeWarnStats(WarnStatsLocks& locks);
// Counts a change whose piece the lane refused.
void RefusedWarnStats(WarnStatsLocks& locks);
// The projects whose statistics state the process keeps now (their lock in
// the process, an unsettled lock's token): those with a change in hand.
std::size_t WarnStatsProjects(WarnStatsLocks& locks);
class TokenBatcher;

// The platform's admin-role check (the platform API client's AdminRoleCheck):
// decodes the reply's result into out, whose "data" is true for an
// administrator; throws the client's errors. Blocking: called on the
// service's lane of platform checks, under ctx's deadline.
class AdminRoleChecker {
 public:
  virtual ~AdminRoleChecker() = default;
  virtual void AdminRoleCheck(const service::context::Context& ctx, const std::string& projectID,
                              const std::string& token, service::json::Value& out) const = 0;
};

// The flow trigger's TriggerTableEventFlows: starts the table-event flows of
// `tableID` that the event named by newRecord["extFlowType"] selects. It may
// write into newRecord and only reads oldRecord. Throws on failure.
// Blocking: called on a task of its own.
using TriggerTableEventFlowsFunc = std::function<void(
    const service::context::Context& ctx, service::redisdb::Client& redis,
    service::interfaces::DataAquisitionClient& data, apiclient::Client& apiClient, const std::string& projectID,
    const std::string& tableID, const std::string& triggerType, service::json::Value& newRecord,
    const service::json::Value& oldRecord, const std::string& operationType, const std::string& userID)>;

// The user's data permissions (GetFilterIDs over the login cache). Blocking.
using FilterIDsFunc = std::function<std::vector<app::model::entity::FilterTableAndData>(
    const service::context::Context& ctx, service::redisdb::Client& redis, const std::string& projectID,
    const std::string& userID)>;

struct WebsocketOptions {
  // A frame not written within this ends the connection as a broken one.
  std::chrono::milliseconds WriteTimeout{30000};
  // What the kernel may hold of a connection's bytes not yet sent, in bytes
  // (TCP_NOTSENT_LOWAT; 0: no bound but the send buffer). The send buffer
  // itself is the system's, sized to the link as data flows (what is in
  // flight), so a large frame leaves at the link's speed; this bound, with
  // the stream's 64 KiB write-behind, keeps what a client that stopped
  // reading holds before the write bound starts to count. An idle
  // connection holds no send buffer memory either way.
  int UnsentBytes = 32 * 1024;
  // Bytes of a query sent as the first frame, and of each later command of a
  // "lock" session, at most: a longer frame is refused with the "query"
  // error frame once that much has been read, and the connection ends
  // (App.Server.HTTP.MaxWebsocketQueryLength).
  std::size_t MaxQueryBytes = 1024 * 1024;
  // The broker client's hand-off bound (service::mq HandOffOptions): a text
  // that grows in a handler (a "warning"'s placeholders replaced) is refused
  // past it.
  std::size_t HandOffBytes = service::mq::kDefaultHandOffBytes;
  // The administrator's user name (Root.UserName), read at each connection.
  // Empty function: there is no such user.
  std::function<std::string()> RootUserName;
  // The upgrade refuses a request whose "Origin" is not listed, when CORS is
  // enabled and the list has no "*"; requests without "Origin" pass.
  bool CORSEnable = false;
  std::vector<std::string> AllowOrigins;
  // The administrator check; null: every check fails (non-root users are then
  // no administrators).
  std::shared_ptr<const AdminRoleChecker> AdminCheck;
  // Empty: model::GetFilterIDs.
  FilterIDsFunc GetFilterIDs;
  // What a subscriber that falls behind may keep and for how long
  // (delivery_queue.h); the queue's capacity is its kind's.
  app::model::entity::DeliveryLimits Delivery;
  // What the record refresh's queue may weigh, with the values it holds
  // while the database cannot be reached (record_refresh.h).
  std::size_t RefreshBytes = 64u << 20;
  // What the online-status changes, and apart from them the API permission
  // records, may weigh while they wait for the database (held_writes.h).
  std::size_t HeldBytes = 16u << 20;
  // The service's threads and what may wait for them (any value of 0 or
  // less: its default): the handlers' work that calls Redis, SQL or the
  // platform, on each of its two sets of call lanes (the writes and the live
  // lookups, call_lanes.h; a project under its share of the bytes is taken
  // up to twice that); the frames waiting for one "lock" connection, whose
  // viewer is closed when more pile up (lock_outbox.h); and a new
  // connection's checks (check_lane.h), those that wait on Redis (its token,
  // its permissions) on a lane apart from those that wait on the platform
  // (the administrator check), so a platform that hangs holds only its own
  // threads, never the Redis checks' nor the worker pool. Both lanes take
  // projects in turns, one project holding at most 1/CheckShare of a lane's
  // threads and places: the checks of a project whose calls hang wait on its
  // own share.
  config::Threads Threads;
  // The platform side of the warning statistics; null: warnings are pushed
  // to their subscribers only, no statistics are kept.
  std::shared_ptr<WarnPlatform> WarnStats;
  // How long the stop may take to write what was accepted (waiting work,
  // API permission records, online-status changes, record refresh values);
  // a call running at its end still has its own deadline.
  std::chrono::milliseconds StopGrace{10000};
  // How long the warning statistics' lock of a project lives in Redis
  // without renewal (an instance that crashed holding it); it is renewed at
  // a third of this while held.
  std::chrono::milliseconds WarnLockTTL{30000};
  // How long a confirmation that finds nothing of its warning to lower
  // (the warning not in yet) waits for it; then it lowers the variable alone.
  std::chrono::milliseconds WarnConfirmWait{10000};
  // The flows started by an online-status change; empty: a placeholder that
  // logs once that no flow trigger is connected.
  TriggerTableEventFlowsFunc TriggerTableEventFlows;
};

class WebsocketService : public Websocket, public service::mq::Callback {
 public:
  // Subscribes the eleven topics in order; the first failure is thrown
  // (subscriptions made before it stay). Registers itself as mq's callback.
  WebsocketService(service::pkg::auth::Auther& auth, service::gormdb::Client& dB, service::redisdb::Client& redisDB,
                   service::cron::Cron& c, service::mq::MQ& mq, apiclient::Client& apiClient,
                   service::interfaces::DataAquisitionClient& dataLocalAcquire, WebsocketOptions options = {});
  // Waits for the handlers in progress; messages delivered after that are
  // dropped. The queue adapter keeps the object as its reconnect callback:
  // release or stop the adapter first.
  ~WebsocketService() override;

  Websocket& CheckFreshTimeoutTask(const std::string& expression) override;
  void ReceiveDataWs(service::web::engine::RequestContext& c) override;

  // No handler runs after this (a record refresh run in progress is cut
  // short and waited for within the grace); then what waits is written,
  // within Options().StopGrace from `since`. Idempotent.
  void BeginStop() override { stopping_.second(); }
  bool Stop(std::chrono::steady_clock::time_point since, std::uint64_t unhandled) override;
  std::chrono::milliseconds StopLimit() const override;
  void LogAbandoned(std::uint64_t unhandled) override;

  void Connect(service::mq::MQ& mq) override;
  void Lost(service::mq::MQ& mq) override;

  // The nine registries of the service. Its connections keep them alive
  // (a session may end after the service).
  struct RegistrySet {
    app::model::entity::DataChannelMap sendDataChannelMap;
    app::model::entity::WarnChannelMap sendWarnChannelMap;
    app::model::entity::LogChannelMap sendLogChannelMap;
    app::model::entity::NodeChannelMap sendNodeChannelMap;
    app::model::entity::SystemVariableChannelMap sendSystemVariableChannelMap;
    app::model::entity::HistoryComputedMap sendHistoryComputedMap;
    app::model::entity::ReportMap sendReportMap;
    app::model::entity::MessageChannelMap sendMessageChannelMap;
    app::model::entity::ComputeRecordMap sendComputeRecordMap;
  };
  RegistrySet& Registries() { return *registries_; }
  // What the "data" connections follow, shared by those that ask the same.
  DataSubscriptions& DataSubs() { return *data_subs_; }
  // The document locks of the "lock" connections, which keep them alive.
  const std::shared_ptr<DocLocks>& Locks() const { return doc_locks_; }
  // The limits of a subscriber queue of the kind.
  app::model::entity::DeliveryLimits Limits(const Kind& kind) const;
  // The registry of a kind; null for a kind without one.
  app::model::entity::ChannelMapBase* Registry(std::string_view kind);

  // The receivers, in subscription order (each subscribes its kind's row).
  void ReceiveData();
  void ReceiveWarnData();
  void ReceiveLogData();
  void ReceiveNodeData();
  void ReceiveSystemVariableData();
  void ReceiveMessage();
  void ReceiveDocLockMessage();
  void ReceiveApiPermission();
  void ReceiveHistoryComputed();
  void ReceiveReportData();
  void ReceiveComputeReocrd();
  void ReceiveWarnConfirmHandleData();

  // The handlers: topic split count, topic parts, payload.
  using HandlerFn = void (WebsocketService::*)(int l, const std::vector<std::string>& topicNameList,
                                               const std::string& payload);
  // Offers live values to "data" and, for the values a table shows, to
  // "tabledata" and the record refresh; online-status changes update the
  // record and start the table-event flows.
  void recDataHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  // Offers record changes; queues computed fields and communication times.
  void recNodeHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recWarnHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recWarnConfirmHandleHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recLogHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recSystemVariableHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recMessageHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recHistoryComputedHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recReportHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  void recComputeReocrdHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload);
  // Saves the reported call into the project's "api_permission" (kind_api_permission.h).
  void handlerPermission(int l, const std::vector<std::string>& topicNameList, const std::string& payload);

  // Members in the documented order.
  service::pkg::auth::Auther& Auth;
  service::redisdb::Client& RedisDB;
  service::gormdb::Client& DB;
  service::mq::MQ& Mq;
  service::cron::Cron& C;
  apiclient::Client& APIClient;
  service::interfaces::DataAquisitionClient& DataLocalAcquire;

  const WebsocketOptions& Options() const { return options_; }
  std::size_t WarnStatsProjects() const { return app::api::WarnStatsProjects(*warn_locks_); }
  // The handlers' calls out (call_lanes.h): those that write SQL or call the
  // platform, and apart from them the lookups live frames wait for.
  CallLanes& Calls() { return *calls_; }
  CallLanes& Live() { return *live_; }
  // The record refresh queue (record_refresh.h).
  RecordRefresh& Refresh() { return *refresh_; }
  // Online-status changes and API permission records that wait for the
  // database (held_writes.h).
  HeldWrites<OnlineChange>& HeldOnline() { return *held_online_; }
  HeldWrites<HeldPermissions>& HeldPermissionRecords() { return *held_permissions_; }
  // The per-frame token checks of every connection (token_batcher.h).
  TokenBatcher& Tokens() { return *tokens_; }
  // The lane of the new connections' checks that wait on Redis.
  service::web::engine::CheckLane& Checks() { return *checks_; }
  // The lane of the new connections' checks that wait on the platform.
  service::web::engine::CheckLane& PlatformChecks() { return *platform_checks_; }
  // One run of the record-refresh job, which also tries the held writes again.
  void CheckFreshTimeout();

 private:
  struct Gate;
  // Subscribes the topic of the kind's row.
  void Subscribe(std::string_view kind);
  void SubscribeAll();
  // Offers a value to every connection of the project in the registry, and
  // asks for a token round for them (the per-frame check of what it offers)
  // without waiting for it. The value is stamped before the request, so the
  // round that answers it covers the value, and the requests of the values
  // that come while a round runs share the next one.
  // `bytes`: what the decoded value holds (json::DecodedBound of its message:
  // invalid bytes read as U+FFFD take three). `ready`, when
  // given, sees the shared value and its delivery before it is offered. The
  // shared value, which the caller may keep.
  template <class T, class Ready = std::nullptr_t>
  std::shared_ptr<const T> Fanout(app::model::entity::ChannelMap<T>& registry, const std::string& project, T value,
                                  std::size_t bytes, Ready&& ready = nullptr) {
    // What a large value took is handed back once the last subscriber lets it go.
    const app::model::entity::DeliveryValue delivery =
        app::model::entity::MakeDelivery(std::move(value), bytes, bytes >= kLargeValue ? &HandBackSoon : nullptr);
    std::shared_ptr<const T> shared(delivery, app::model::entity::ChannelMap<T>::Get(*delivery));
    if constexpr (!std::is_same_v<std::decay_t<Ready>, std::nullptr_t>) ready(*shared, *delivery);
    TokenRound(&registry, project);
    registry.Range(project, delivery);
    return shared;
  }
  // The same for a value whose frame is one text for every subscriber
  // (SharedDataFrame with the same `data`, delivery_loop.h), weighing its
  // message and its frame (escaping makes a text up to six times longer),
  // since the decoded value is held beside the frame. A large
  // value's frame is made here, before the offers, when the project has a
  // subscriber: not by the first subscriber on its connection's thread,
  // where that thread's other connections and the value's other subscribers
  // would wait for it. A smaller value of a message weighs `bound`
  // (FrameBound) and its frame is made by its first taker, so a value no
  // subscriber takes ("message" and "warning" filter per subscriber) costs
  // no frame; without a bound its frame is made here too.
  template <class T, class Data>
  void FanoutFrame(app::model::entity::ChannelMap<T>& registry, const std::string& project, T value,
                   std::size_t bytes, const Data& data, std::size_t bound = 0) {
    Fanout(registry, project, std::move(value), bytes, [&](const T& v, const app::model::entity::Delivery& d) {
      if (bytes < kLargeValue && bound != 0) return d.Weigh(bound);
      if (registry.Count(project) == 0) return;
      d.Weigh(d.Text([&] { return DataFrameOf(v, data, bytes); }).View.size());
    });
  }
  // The same for a value decoded from `payload`, a message of the topic
  // `topicNameList`: weighed by what its decoding holds (json::DecodedBound),
  // a small one's frame by FrameBound; a large one's frame is made here, so
  // its payload is not read for a bound.
  template <class T, class Data>
  void FanoutDecoded(app::model::entity::ChannelMap<T>& registry, const std::string& project, T value,
                     const std::vector<std::string>& topicNameList, std::string_view payload, const Data& data) {
    const std::size_t bytes = service::json::DecodedBound(payload);
    FanoutFrame(registry, project, std::move(value), bytes, data,
                bytes < kLargeValue ? FrameBound(topicNameList, payload) : 0);
  }
  // Asks, never waits (token_batcher.h).
  void TokenRound(const void* registry, const std::string& project);
  // The warning's statistics and warning flag (warn_stats_handle.cpp).
  void WarnStatistics(const service::json::Value& warning, const std::string& project, const std::string& topicRecord);
  // The data point of each field of a "data" event, in field order; null
  // where its lookup failed.
  using DataPoints = std::vector<std::shared_ptr<const service::entitys::Tag>>;
  // A "data" event whose data points are to be looked up (in its record's
  // live lane); bytes: the size of the message.
  void handleData(const std::string& project, app::model::entity::DataMessageWebsocket event, std::size_t bytes);
  // Offers the event, shaped by its data points, to the "data" subscribers.
  // The event offered, which the table list reads too.
  std::shared_ptr<const app::model::entity::DataMessageWebsocket> offerData(
      const std::string& project, app::model::entity::DataMessageWebsocket event, const DataPoints& points,
      std::size_t bytes);
  // Hands the values the table shows to "tabledata" and the record refresh,
  // in a lane of the record's own beside its fan-outs.
  void tableList(const std::string& project, std::shared_ptr<const app::model::entity::DataMessageWebsocket> event,
                 DataPoints points, std::size_t bytes);
  void tableValues(const std::string& project, const app::model::entity::DataMessageWebsocket& event,
                   const DataPoints& points, std::size_t bytes);
  void onlineChange(const std::string& project, const app::model::entity::DataMessageWebsocket& event);
  // The table-event flows of an online-status change that was written.
  void onlineFlows(OnlineChange change);
  // The held writes once more, each kind until the database is found unreachable.
  void retryOnlineChanges();
  void retryPermissionRecords();
  // Saves what the project's records wait for, in order (kind_api_permission.cpp).
  void savePermissions(const std::string& project);
  // What is not written yet: API permission records, online-status
  // changes (one a record: its changes merge), record refresh values (one a
  // record field: a later value replaces the earlier).
  struct Unwritten {
    std::size_t permissions = 0;
    std::size_t online = 0;
    std::size_t refresh = 0;
    std::size_t Total() const { return permissions + online + refresh; }
  };
  // What is held: certainly not written, and cut on the server (it may be
  // written all the same).
  struct Held {
    Unwritten lost;
    Unwritten unknown;
  };
  Held Left();
  // Logs the two count lines of what is held (`calls`: the work dropped
  // unrun, never written; `messages`: what the queue adapter read and never
  // handed on), each when it counts something, the first always when `always`.
  static void LogLeft(const char* lost_text, const char* unknown_text, std::size_t calls, std::uint64_t messages,
                      const Held& left, bool always);
  // Runs f as work of the project's of its own (call_lanes.h), in no order.
  void Spawn(const std::string& project, std::function<void()> f);

  WebsocketOptions options_;
  std::shared_ptr<RegistrySet> registries_ = std::make_shared<RegistrySet>();
  std::shared_ptr<Gate> gate_;  // shared with the queue callbacks, which may outlive the object
  std::shared_ptr<TokenBatcher> tokens_;  // the per-frame token checks of every connection
  std::unique_ptr<service::web::engine::CheckLane> checks_;
  std::unique_ptr<service::web::engine::CheckLane> platform_checks_;
  std::shared_ptr<DocLocks> doc_locks_;
  std::shared_ptr<RecordRefresh> refresh_;
  std::unique_ptr<HeldWrites<OnlineChange>> held_online_;
  std::unique_ptr<HeldWrites<HeldPermissions>> held_permissions_;
  std::unique_ptr<PermissionBatches> permissions_;  // the next save's of each project
  // One project's statistics change at a time.
  std::shared_ptr<WarnStatsLocks> warn_locks_ = MakeWarnStatsLocks();
  // The handlers' work that calls out (call_lanes.h): what writes SQL or
  // calls the platform (online status, flows, warning statistics, API
  // permission records), and apart from it, so that a slow write never holds
  // a live frame, the lookups of the live values, each record in arrival order.
  std::unique_ptr<CallLanes> calls_;
  std::unique_ptr<CallLanes> live_;
  std::shared_ptr<DataSubscriptions> data_subs_;
  // Online-status changes counted apart from the held ones, all not written:
  // handed to the lanes and not yet joined their record's held change
  // (waiting, dropped at the stop, or before their lease), and those dropped
  // on the way because the record's cached values could not be read.
  std::atomic<std::size_t> online_apart_{0};
  // API permission records the call lane refused (full): not written.
  std::atomic<std::size_t> permissions_refused_{0};
  bool stopped_ = false;  // Stop ran (on the main task)
  std::optional<bool> written_;  // what Stop returned
  // Cancelled when the stop begins: the record refresh job's run ends then.
  std::pair<service::context::Context, std::function<void()>> stopping_ =
      service::context::Background().WithCancel();
};

// The factory the wiring calls.
std::unique_ptr<Websocket> NewWebsocket(service::pkg::auth::Auther& auth, service::gormdb::Client& dB,
                                        service::redisdb::Client& redisDB, service::cron::Cron& c,
                                        service::mq::MQ& mq, apiclient::Client& apiClient,
                                        service::interfaces::DataAquisitionClient& dataLocalAcquire,
                                        WebsocketOptions options = {});

}  // namespace app::api
