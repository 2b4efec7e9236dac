#include "internal/app/api/websocket_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "internal/app/api/delivery/session.h"
#include "internal/app/api/kinds/kind_api_permission.h"
#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/lanes/token_batcher.h"
#include "internal/app/api/locks/lock_docs.h"
#include "internal/app/api/records/held_writes.h"
#include "internal/app/api/records/record_refresh.h"
#include "internal/app/model/model/filter_ids.h"
#include "service/cron/cron.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"

namespace app::api {

namespace entity = app::model::entity;
namespace logger = service::logger;

// The gate the queue callbacks pass: once the object is being released no
// handler starts, and the release waits for those running.
struct WebsocketService::Gate {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  bool stopped = false;

  template <class F>
  void Run(F&& f) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      ++running;
    }
    struct Leave {
      Gate& g;
      ~Leave() {
        std::lock_guard lock(g.mu);
        if (--g.running == 0) g.idle.notify_all();
      }
    } leave{*this};
    f();
  }
  void Stop() {
    std::unique_lock lock(mu);
    stopped = true;
    idle.wait(lock, [&] { return running == 0; });
  }
  // False when a handler or the job still ran at the deadline.
  bool Stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    stopped = true;
    return idle.wait_until(lock, deadline, [&] { return running == 0; });
  }
};

WebsocketService::WebsocketService(service::pkg::auth::Auther& auth, service::gormdb::Client& dB,
                                   service::redisdb::Client& redisDB, service::cron::Cron& c, service::mq::MQ& mq,
                                   apiclient::Client& apiClient,
                                   service::interfaces::DataAquisitionClient& dataLocalAcquire,
                                   WebsocketOptions options)
    : Auth(auth),
      RedisDB(redisDB),
      DB(dB),
      Mq(mq),
      C(c),
      APIClient(apiClient),
      DataLocalAcquire(dataLocalAcquire),
      options_(std::move(options)),
      gate_(std::make_shared<Gate>()),
      tokens_(std::make_shared<TokenBatcher>(auth, TokenBatcher::kDeadline, "Redis " + redisDB.Address())),
      doc_locks_(std::make_shared<DocLocks>()),
      refresh_(std::make_shared<RecordRefresh>(options_.RefreshBytes)),
      held_online_(std::make_unique<HeldWrites<OnlineChange>>(
          options_.HeldBytes, "等待数据库的在线状态修改已满,已丢弃 %d 条(共 %d 条)")),
      held_permissions_(std::make_unique<HeldWrites<HeldPermissions>>(
          options_.HeldBytes, "等待数据库的api越权调用记录已满,已丢弃 %d 条(共 %d 条)")),
      permissions_(std::make_unique<PermissionBatches>()),
      data_subs_(std::make_shared<DataSubscriptions>()) {
  options_.Threads = options_.Threads.Sized();
  const config::Threads& sized = options_.Threads;
  // Apart from the lane of the HTTP requests' checks (the wiring's): these
  // take projects in turns, and a reconnect storm of one instance's clients
  // waits on them without holding back the API's requests.
  const auto lane = [&](std::int64_t threads) {
    const std::size_t share = config::Count(sized.CheckShare);
    const std::size_t places = config::Count(sized.CheckQueue);
    return std::make_unique<service::web::engine::CheckLane>(config::Count(threads), places,
                                                             std::max<std::size_t>(config::Count(threads) / share, 1),
                                                             std::max<std::size_t>(places / share, 1));
  };
  checks_ = lane(sized.ConnectionChecks);
  platform_checks_ = lane(sized.PlatformChecks);
  const auto call_lanes = [&] {
    return std::make_unique<CallLanes>(config::Count(sized.CallThreads), config::Count(sized.CallsPerProject),
                                       config::Count(sized.CallBytes));
  };
  calls_ = call_lanes();
  live_ = call_lanes();
  if (!options_.GetFilterIDs) options_.GetFilterIDs = &app::model::model::GetFilterIDs;
  try {
    SubscribeAll();
  } catch (...) {
    gate_->Stop();
    live_->Stop();
    calls_->Stop();
    tokens_->Stop();
    checks_->Stop();
    platform_checks_->Stop();
    throw;
  }
  StartWarnRetries(*warn_locks_, *this);
  Mq.Callback(*this);
}

WebsocketService::~WebsocketService() {
  gate_->Stop();
  StopWarnRetries(*warn_locks_);
  // What the handlers handed on: nothing new comes now.
  live_->Stop();
  calls_->Stop();
  // The rounds end before the authority goes; connections that outlive the
  // service find their checks failed.
  tokens_->Stop();
  checks_->Stop();
  platform_checks_->Stop();
}

bool WebsocketService::Stop(std::chrono::steady_clock::time_point since, std::uint64_t unhandled) {
  if (written_) return *written_;
  stopped_ = true;
  const auto deadline = since + options_.StopGrace;
  // A refresh run in progress ends with its statement, whatever the
  // database does; what it took is held again for the flush below.
  stopping_.second();
  if (!gate_->Stop(deadline)) logger::Errorf("服务停止时仍有消息处理或记录刷新未结束");
  auto [flush, end_flush] = service::context::Background().WithDeadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - std::chrono::steady_clock::now()));
  struct EndFlush {
    std::function<void()>& f;
    ~EndFlush() { f(); }
  } end_flush_at_exit{end_flush};
  // The live lookups first: they hand values on to the writes.
  std::size_t dropped = live_->Drain(deadline);
  // The writes that wait for the database go behind the work already handed
  // in, each in its key's order, so the grace covers all of them.
  // One the lanes refuse (full) runs here after them, while time is left.
  std::vector<std::function<void()>> refused;
  const auto hand_in = [&](const std::string& project, const char* key, std::function<void()> f) {
    if (!calls_->Run(project, key, 0, f, false)) refused.push_back(std::move(f));
  };
  // One save a project: it takes both what waits and what is held.
  std::set<std::string> projects;
  for (const std::string& project : permissions_->Projects()) projects.insert(project);
  for (const std::string& project : held_permissions_->Keys()) projects.insert(project);
  for (const std::string& project : projects) {
    hand_in(project, "apipermission", [this, project] { savePermissions(project); });
  }
  // Statistics changes held for their lock: once more, in order.
  RetryWarnStatsNow(*warn_locks_, *this);
  hand_in("", "stop", [this] { retryOnlineChanges(); });
  hand_in("", "stop", [this, flush = flush] { refresh_->Flush(DB, flush); });
  dropped += calls_->Drain(deadline);
  for (const auto& f : refused) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    try {
      f();
    } catch (const std::exception& e) {
      logger::Errorf("%s", std::string(e.what()));
    }
  }
  const std::size_t unmade = StopWarnRetries(*warn_locks_);
  if (unmade > 0) logger::Errorf("服务停止时报警统计未能修改 %d 条", unmade);
  const Held left = Left();
  LogLeft("服务停止时未能写入", "服务停止时写入结果未知", dropped, unhandled, left, false);
  written_ = dropped + unhandled + unmade + left.lost.Total() + left.unknown.Total() == 0;
  return *written_;
}

WebsocketService::Held WebsocketService::Left() {
  Held left;
  const auto permissions =
      held_permissions_->Count([&] { left.lost.permissions = permissions_->Size(); });
  // Beside what is held, what the held writes' budget and the call lane
  // refused: never written.
  left.lost.permissions += permissions.lost + held_permissions_->Dropped() + permissions_refused_.load();
  left.unknown.permissions = permissions.unknown;
  const auto online = held_online_->Count([&] { left.lost.online = online_apart_.load(); });
  left.lost.online += online.lost + held_online_->Dropped();
  left.unknown.online = online.unknown;
  const RecordRefresh::Left refresh = refresh_->Count();
  left.lost.refresh = refresh.lost + refresh.dropped;
  left.unknown.refresh = refresh.unknown;
  return left;
}

void WebsocketService::LogLeft(const char* lost_text, const char* unknown_text, std::size_t calls,
                               std::uint64_t messages, const Held& left, bool always) {
  const auto line = [](const char* text, std::size_t calls, std::uint64_t messages, const Unwritten& u,
                       bool always) {
    if (!always && calls + messages + u.Total() == 0) return;
    logger::Errorf(
        "%s: 待处理的外部调用 %d 条, api越权调用记录 %d 条, 在线状态修改 %d 条, 记录刷新值 %d 条, 已接收未处理的消息 %d 条",
        std::string(text), calls, u.permissions, u.online, u.refresh, messages);
  };
  line(lost_text, calls, messages, left.lost, always);
  line(unknown_text, 0, 0, left.unknown, false);
}

std::chrono::milliseconds WebsocketService::StopLimit() const {
  return options_.StopGrace + std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
}

void WebsocketService::LogAbandoned(std::uint64_t unhandled) {
  if (const std::size_t unmade = UnmadeWarnStats(*warn_locks_)) {
    logger::Errorf("服务立即退出,报警统计未能修改 %d 条", unmade);
  }
  LogLeft("服务立即退出,未能写入", "服务立即退出,写入结果未知", calls_->Waiting() + live_->Waiting(), unhandled, Left(),
          true);
}

Websocket& WebsocketService::CheckFreshTimeoutTask(const std::string& expression) {
  // The scheduler skips a run while the previous one is busy. The job keeps
  // the gate: a run never starts once the object is being released.
  std::shared_ptr<Gate> gate = gate_;
  try {
    C.AddFunc(expression, [this, gate] {
      gate->Run([&] {
        try {
          CheckFreshTimeout();
        } catch (const std::exception& e) {
          logger::Errorf("检测数据点值存入记录刷新处理失败:%s", std::string(e.what()));
        }
      });
    });
  } catch (const std::exception&) {
    // A refused expression adds nothing.
  }
  return *this;
}

void WebsocketService::CheckFreshTimeout() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  refresh_->CheckFreshTimeout(DB, Mq, now, stopping_.first);
  if (stopping_.first.Done()) return;  // the stop writes what is held
  retryOnlineChanges();
  retryPermissionRecords();
}

void WebsocketService::Spawn(const std::string& project, std::function<void()> f) {
  calls_->Run(project, "", 0, std::move(f));
}

void WebsocketService::TokenRound(const void* registry, const std::string& project) {
  tokens_->Request(registry, project);
}

entity::DeliveryLimits WebsocketService::Limits(const Kind& kind) const {
  entity::DeliveryLimits limits = options_.Delivery;
  limits.Capacity = kind.Capacity;
  return limits;
}

entity::ChannelMapBase* WebsocketService::Registry(std::string_view kind) {
  for (const Kind& k : Kinds()) {
    if (k.Name == kind) return k.Registry ? k.Registry(*this) : nullptr;
  }
  return nullptr;
}

void WebsocketService::Subscribe(std::string_view kind) {
  const Kind* row = nullptr;
  for (const Kind& k : Kinds()) {
    if (k.Name == kind) row = &k;
  }
  if (row == nullptr || row->SplitN == 0 || row->Handler == nullptr) return;
  std::shared_ptr<Gate> gate = gate_;
  const int splitN = row->SplitN;
  const HandlerFn handler = row->Handler;
  const std::string_view name = row->Name;
  // The handler runs on the adapter's handler task, before the callback
  // returns: the adapter's bound reaches the broker.
  Mq.Consume(service::context::Background(), {std::string(name), "#"}, splitN,
             [this, gate, splitN, handler](std::string_view, const std::vector<std::string>& parts,
                                           std::string_view payload) {
               gate->Run([&] {
                 try {
                   (this->*handler)(splitN, parts, std::string(payload));
                 } catch (...) {
                   logger::Errorf("%s", std::string(service::errors::CurrentError()->what()));
                 }
               });
             });
}

void WebsocketService::SubscribeAll() {
  for (const Kind& k : Kinds()) Subscribe(k.Name);
}

void WebsocketService::Connect(service::mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  SubscribeAll();
}

void WebsocketService::Lost(service::mq::MQ&) {}

void WebsocketService::ReceiveData() { Subscribe("data"); }
void WebsocketService::ReceiveWarnData() { Subscribe("warning"); }
void WebsocketService::ReceiveLogData() { Subscribe("logs"); }
void WebsocketService::ReceiveNodeData() { Subscribe("tabledata"); }
void WebsocketService::ReceiveSystemVariableData() { Subscribe("systemvariable"); }
void WebsocketService::ReceiveMessage() { Subscribe("message"); }
// No broadcaster task: each change hands its frames to the viewers itself,
// in order (lock_docs.h).
void WebsocketService::ReceiveDocLockMessage() {}
void WebsocketService::ReceiveApiPermission() { Subscribe("apipermission"); }
void WebsocketService::ReceiveHistoryComputed() { Subscribe("historycomputed"); }
void WebsocketService::ReceiveReportData() { Subscribe("report"); }
void WebsocketService::ReceiveComputeReocrd() { Subscribe("computerecord"); }
void WebsocketService::ReceiveWarnConfirmHandleData() { Subscribe("warnConfirmHandleDetail"); }

std::unique_ptr<Websocket> NewWebsocket(service::pkg::auth::Auther& auth, service::gormdb::Client& dB,
                                        service::redisdb::Client& redisDB, service::cron::Cron& c,
                                        service::mq::MQ& mq, apiclient::Client& apiClient,
                                        service::interfaces::DataAquisitionClient& dataLocalAcquire,
                                        WebsocketOptions options) {
  return std::make_unique<WebsocketService>(auth, dB, redisDB, c, mq, apiClient, dataLocalAcquire,
                                            std::move(options));
}

}  // namespace app::api
