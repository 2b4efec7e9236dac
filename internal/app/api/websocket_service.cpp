#include "internal/app/api/websocket_service.h"

#include <mutex>
#include <utility>

#include "apiclient/client.h"
#include "internal/app/api/session.h"
#include "internal/app/api/token_batcher.h"
#include "internal/app/config/config.h"
#include "internal/app/model/model/filter_ids.h"
#include "service/logger/logger.h"
#include "service/net/asio.h"

namespace app::api {

namespace entity = app::model::entity;
namespace logger = service::logger;

// Registries: process-wide, never destroyed (handlers and sessions may
// outlive any owner object at exit).
#define VESPRIN_REGISTRY(Type, Fn)   \
  entity::Type& Fn() {               \
    static auto* r = new entity::Type; \
    return *r;                       \
  }
VESPRIN_REGISTRY(DataChannelMap, SendDataChannelMap)
VESPRIN_REGISTRY(WarnChannelMap, SendWarnChannelMap)
VESPRIN_REGISTRY(LogChannelMap, SendLogChannelMap)
VESPRIN_REGISTRY(NodeChannelMap, SendNodeChannelMap)
VESPRIN_REGISTRY(SystemVariableChannelMap, SendSystemVariableChannelMap)
VESPRIN_REGISTRY(HistoryComputedMap, SendHistoryComputedMap)
VESPRIN_REGISTRY(ReportMap, SendReportMap)
VESPRIN_REGISTRY(MessageChannelMap, SendMessageChannelMap)
VESPRIN_REGISTRY(ComputeRecordMap, SendComputeRecordMap)
#undef VESPRIN_REGISTRY

// The handler pool and the gate the queue callbacks pass: once the object is
// being released no new task starts, and the release waits for those running.
struct WebsocketService::Pool {
  explicit Pool(std::size_t threads) : workers(threads == 0 ? 1 : threads) {}
  asio::thread_pool workers;
  std::mutex mu;
  bool stopped = false;

  template <class F>
  void Post(F&& f) {
    std::lock_guard lock(mu);
    if (stopped) return;
    asio::post(workers, std::forward<F>(f));
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    workers.join();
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
      pool_(std::make_shared<Pool>(options_.HandlerThreads)),
      tokens_(std::make_shared<TokenBatcher>(auth)) {
  if (!options_.RootUserName) {
    options_.RootUserName = [] { return app::config::C.App.Root.UserName; };
  }
  if (!options_.CORSEnable) {
    options_.CORSEnable = app::config::C.App.CORS.Enable;
    options_.AllowOrigins.assign(app::config::C.App.CORS.AllowOrigins.begin(),
                                 app::config::C.App.CORS.AllowOrigins.end());
  }
  if (!options_.AdminCheck) {
    if (auto* checker = dynamic_cast<const AdminRoleChecker*>(&apiClient)) {
      options_.AdminCheck = std::shared_ptr<const AdminRoleChecker>(checker, [](const AdminRoleChecker*) {});
    }
  }
  if (!options_.GetFilterIDs) options_.GetFilterIDs = &app::model::model::GetFilterIDs;
  try {
    SubscribeAll();
  } catch (...) {
    pool_->Stop();
    throw;
  }
  Mq.Callback(*this);
}

WebsocketService::~WebsocketService() { pool_->Stop(); }

Websocket& WebsocketService::CheckFreshTimeoutTask(const std::string& expression) {
  // The record-refresh job comes with the record refresh.
  logger::Debugf("record refresh job not built yet (%s)", expression);
  return *this;
}

void WebsocketService::Fanout(entity::ChannelMap& registry, const std::string& project,
                              const entity::DeliveryValue& value) {
  tokens_->Round(&registry, project);
  registry.Range(project, value);
}

void WebsocketService::Subscribe(std::string_view first, int splitN, HandlerFn handler) {
  std::shared_ptr<Pool> pool = pool_;
  Mq.Consume(service::context::Background(), {std::string(first), "#"}, splitN,
             [this, pool, splitN, handler](std::string_view, const std::vector<std::string>& parts,
                                           std::string_view payload) {
               pool->Post([this, splitN, handler, parts, payload = std::string(payload)] {
                 try {
                   (this->*handler)(splitN, parts, payload);
                 } catch (const std::exception& e) {
                   logger::Errorf("%s", std::string(e.what()));
                 }
               });
             });
}

void WebsocketService::SubscribeAll() {
  ReceiveData();
  ReceiveWarnData();
  ReceiveLogData();
  ReceiveNodeData();
  ReceiveSystemVariableData();
  ReceiveMessage();
  ReceiveDocLockMessage();
  ReceiveApiPermission();
  ReceiveHistoryComputed();
  ReceiveReportData();
  ReceiveComputeReocrd();
  ReceiveWarnConfirmHandleData();
}

void WebsocketService::Connect(service::mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  SubscribeAll();
}

void WebsocketService::Lost(service::mq::MQ&) {}

void WebsocketService::ReceiveData() { Subscribe("data", 4, &WebsocketService::recDataHandle); }
void WebsocketService::ReceiveWarnData() { Subscribe("warning", 4, &WebsocketService::recWarnHandle); }
void WebsocketService::ReceiveLogData() { Subscribe("logs", 5, &WebsocketService::recLogHandle); }
void WebsocketService::ReceiveNodeData() { Subscribe("tabledata", 4, &WebsocketService::recNodeHandle); }
void WebsocketService::ReceiveSystemVariableData() {
  Subscribe("systemvariable", 3, &WebsocketService::recSystemVariableHandle);
}
void WebsocketService::ReceiveMessage() { Subscribe("message", 3, &WebsocketService::recMessageHandle); }
void WebsocketService::ReceiveDocLockMessage() {
  // The document-lock broadcaster comes with the document locks.
}
void WebsocketService::ReceiveApiPermission() {
  Subscribe("apipermission", 3, &WebsocketService::handlerPermission);
}
void WebsocketService::ReceiveHistoryComputed() {
  Subscribe("historycomputed", 3, &WebsocketService::recHistoryComputedHandle);
}
void WebsocketService::ReceiveReportData() { Subscribe("report", 3, &WebsocketService::recReportHandle); }
void WebsocketService::ReceiveComputeReocrd() {
  Subscribe("computerecord", 4, &WebsocketService::recComputeReocrdHandle);
}
void WebsocketService::ReceiveWarnConfirmHandleData() {
  Subscribe("warnConfirmHandleDetail", 5, &WebsocketService::recWarnConfirmHandleHandle);
}

std::unique_ptr<Websocket> NewWebsocket(service::pkg::auth::Auther& auth, service::gormdb::Client& dB,
                                        service::redisdb::Client& redisDB, service::cron::Cron& c,
                                        service::mq::MQ& mq, apiclient::Client& apiClient,
                                        service::interfaces::DataAquisitionClient& dataLocalAcquire,
                                        WebsocketOptions options) {
  return std::make_unique<WebsocketService>(auth, dB, redisDB, c, mq, apiClient, dataLocalAcquire,
                                            std::move(options));
}

}  // namespace app::api
