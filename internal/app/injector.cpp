#include "internal/app/injector.h"

#include "internal/app/queue_handle.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/mq/unhandled.h"
#include "service/net/asio.h"

namespace app {

namespace {

template <class T>
std::unique_ptr<T> Built(std::unique_ptr<T> part, const char* step) {
  if (!part) throw std::logic_error(std::string(step) + " built nothing");
  return part;
}

service::mq::HandOffOptions QueueHandlers(std::shared_ptr<boost::asio::thread_pool> workers, std::size_t tasks,
                                          std::shared_ptr<service::mq::UnhandledMessages> unhandled) {
  service::mq::HandOffOptions o;
  o.Pool = std::move(workers);
  o.Workers = tasks;
  o.Unhandled = std::move(unhandled);
  return o;
}

// How long a stop cut short waits for the queue's handlers in progress,
// which only hand their messages on.
constexpr std::chrono::milliseconds kHandOnWait{500};

}  // namespace

Injector::Injector(const config::AppSections& app, const Factories& f, const config::Threads& threads)
    : threads_(threads.Sized()),
      workers_(std::make_shared<boost::asio::thread_pool>(config::Count(threads_.Workers))),
      handlers_(std::make_shared<boost::asio::thread_pool>(config::Count(threads_.QueueHandlers))),
      unhandled_(std::make_shared<service::mq::UnhandledMessages>()),
      checks_(std::make_shared<service::web::engine::CheckLane>(config::Count(threads_.RequestChecks),
                                                                config::Count(threads_.RequestCheckQueue))),
      redis_(Built(f.InitRedisDB(app.Redis), "InitRedisDB")),
      auth_(Built(f.InitAuth(*redis_, app.JWTAuth), "InitAuth")),
      etcd_(Built(f.NewEtcd(app.Etcd), "NewEtcd")),
      api_(Built(f.InitAPIClient(*etcd_, app.API), "InitAPIClient")),
      db_(Built(f.InitDB(app.Gorm), "InitDB")),
      cron_(Built(f.InitCron(), "InitCron")),
      mq_(Built(f.NewMQ(app.MQ, QueueHandlers(handlers_, config::Count(threads_.QueueHandlers), unhandled_)), "NewMQ")),
      queue_(std::make_unique<QueueHandle>(*mq_, true)),
      data_(Built(f.InitGrpcDataAcquisitionClient(*api_), "InitGrpcDataAcquisitionClient")),
      websocket_(Built(f.NewWebsocket(*auth_, *db_, *redis_, *cron_, *queue_, *api_, *data_), "NewWebsocket")),
      router_(*auth_, *db_, *redis_, *api_, *websocket_),
      Auth(*auth_),
      Client(*etcd_),
      ApiClient(*api_),
      HttpRouter(router_),
      WebsocketAPI(*websocket_) {}

Injector::~Injector() {
  Stop(std::chrono::steady_clock::now());
  // What is still queued (a session's last blocking call) runs while the
  // parts it uses are there.
  handlers_->join();
  workers_->join();
}

bool Injector::Stop(std::chrono::steady_clock::time_point since) {
  if (stopped_) return *stopped_;
  // The servers have stopped: no request waits for a check any more.
  checks_->Stop();
  queue_->Close();
  mq_.reset();
  websocket_->BeginStop();
  cron_.reset();
  // The adapter is gone: what it did not hand on is final.
  stopped_ = websocket_->Stop(since, unhandled_->Count());
  return *stopped_;
}

void Injector::Subscribe() { queue_->Open(); }

void Injector::LogAbandoned() { websocket_->LogAbandoned(unhandled_->Freeze(kHandOnWait)); }

std::unique_ptr<Injector> BuildInjector(const config::AppSections& app, const Factories& factories) {
  return std::make_unique<Injector>(app, factories, config::C.Threads);
}

}  // namespace app
