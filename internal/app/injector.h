// The wiring: builds every client of the process in a fixed order and owns
// them. Built and released on the main task, during start-up and stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "apiclient/client.h"
#include "apiclient/config/config.h"
#include "internal/app/api/websocket.h"
#include "internal/app/config/config.h"
#include "internal/app/config/threads.h"
#include "internal/app/router/router.h"
#include "service/config/config.h"
#include "service/cron/cron.h"
#include "service/etcd/client.h"
#include "service/etcd/config.h"
#include "service/gormdb/client.h"
#include "service/gormdb/config.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "service/redisdb/config.h"
#include "service/web/engine/check_lane.h"

namespace boost::asio {
class thread_pool;
}

namespace app {

namespace sa = service::pkg::auth;

class QueueHandle;

// How each step builds its part, from its section and the parts before it.
// A factory fails by throwing; the part's destructor is its clean-up.
struct Factories {
  std::function<std::unique_ptr<service::redisdb::Client>(const service::redisdb::Redis&)> InitRedisDB;
  std::function<std::unique_ptr<sa::Auther>(service::redisdb::Client&, const service::config::JWTAuth&)> InitAuth;
  std::function<std::unique_ptr<service::etcd::Client>(const service::etcd::Config&)> NewEtcd;
  std::function<std::unique_ptr<apiclient::Client>(service::etcd::Client&, const apiclient::config::Config&)>
      InitAPIClient;
  std::function<std::unique_ptr<service::gormdb::Client>(const service::gormdb::DBConfig&)> InitDB;
  std::function<std::unique_ptr<service::cron::Cron>()> InitCron;
  // `handlers`: where the adapter runs its handlers (the wiring's pool).
  std::function<std::unique_ptr<service::mq::MQ>(const service::mq::Config&,
                                                 const service::mq::HandOffOptions& handlers)>
      NewMQ;
  std::function<std::unique_ptr<service::interfaces::DataAquisitionClient>(apiclient::Client&)>
      InitGrpcDataAcquisitionClient;
  std::function<std::unique_ptr<api::Websocket>(sa::Auther&, service::gormdb::Client&, service::redisdb::Client&,
                                                service::cron::Cron&, service::mq::MQ&, apiclient::Client&,
                                                service::interfaces::DataAquisitionClient&)>
      NewWebsocket;
};

// The real parts.
Factories DefaultFactories();

// The process's worker pool (Threads::Workers) runs the HTTP chains and the
// websocket sessions' blocking calls. The queue adapters' handlers have a
// pool of their own (QueueHandlers threads, as many handler tasks at once),
// so that sessions whose calls hang cannot hold back the event path, nor the
// event path the sessions; the handlers' calls out run on the websocket
// service's own threads (internal/app/api/lanes/call_lanes.h). The requests'
// checks before their chains (the token's revocation lookup, the rate
// limit's question) share one lane of RequestChecks threads
// (service/web/engine/check_lane.h).

// The wired clients. Members are declared in construction order, the worker
// pool first. The destructor (the wiring's clean-up) first releases the queue
// and the scheduler, so that no message, reconnect callback or job reaches
// the websocket service any more; then the websocket service writes what it
// accepted (its Stop, within its grace; the queue it was given refuses
// publications from then on); then lets the worker pool run out of work (the
// servers have stopped by then) and ends its threads; then the rest in
// reverse order: websocket service, data access, SQL, API client, etcd,
// token authority, Redis. A failing step releases what was built before it
// in reverse order, and its exception propagates.
class Injector {
 public:
  Injector(const config::AppSections& app, const Factories& factories, const config::Threads& threads);
  ~Injector();  // Stop(now) when it has not run
  // The clean-up's first part: releases the queue and (once the websocket
  // service has cut its job's run short) the scheduler, then
  // has the websocket service write what it accepted, within its grace from
  // `since`. False when something was not written. Idempotent.
  bool Stop(std::chrono::steady_clock::time_point since);
  // Makes the websocket service's subscriptions and its reconnect callback,
  // kept by the queue handle since the service was built: called once
  // start-up has done what can fail before serving. Throws the adapter's
  // failure.
  void Subscribe();
  // The longest Stop may take from its signal (the websocket service's).
  std::chrono::milliseconds StopLimit() const { return websocket_->StopLimit(); }
  // The counts of a stop cut short, while Stop may run on another thread:
  // what the websocket service holds and what the queue adapter read and
  // never handed on (no message is handed on after this).
  void LogAbandoned();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

 private:
  const config::Threads threads_;  // sized
  std::shared_ptr<boost::asio::thread_pool> workers_;
  std::shared_ptr<boost::asio::thread_pool> handlers_;  // the queue adapter's
  // What the queue adapter read and never handed on, counted at the stop.
  std::shared_ptr<service::mq::UnhandledMessages> unhandled_;
  // The HTTP requests' checks, made before their chains (TokenPrepare,
  // RateLimitPrepare): one lane for both, since a request asks them one
  // after the other and one refused ahead asks no more.
  std::shared_ptr<service::web::engine::CheckLane> checks_;
  // Steps 1-9, in order.
  std::unique_ptr<service::redisdb::Client> redis_;
  std::unique_ptr<sa::Auther> auth_;
  std::unique_ptr<service::etcd::Client> etcd_;
  std::unique_ptr<apiclient::Client> api_;
  std::unique_ptr<service::gormdb::Client> db_;
  std::unique_ptr<service::cron::Cron> cron_;
  std::unique_ptr<service::mq::MQ> mq_;
  std::unique_ptr<QueueHandle> queue_;  // the queue as the websocket service has it
  std::unique_ptr<service::interfaces::DataAquisitionClient> data_;
  std::unique_ptr<api::Websocket> websocket_;
  // Step 10.
  router::Router router_;
  std::optional<bool> stopped_;  // what Stop returned

 public:
  sa::Auther& Auth;
  service::etcd::Client& Client;
  apiclient::Client& ApiClient;
  service::app::IRouter& HttpRouter;
  api::Websocket& WebsocketAPI;
  // For the HTTP server (service::app::Http::Workers).
  const std::shared_ptr<boost::asio::thread_pool>& Workers() const { return workers_; }
  // For the HTTP server's checks before the chains (service::app::Http::Checks).
  const std::shared_ptr<service::web::engine::CheckLane>& Checks() const { return checks_; }
  // The HTTP server's I/O threads (0: its default).
  std::size_t IoThreads() const { return config::Count(threads_.IoThreads); }
};

// Builds the injector from the loaded configuration (app::config::C.App).
std::unique_ptr<Injector> BuildInjector(const Factories& factories = DefaultFactories());
// Sized by config::C.Threads.
std::unique_ptr<Injector> BuildInjector(const config::AppSections& app, const Factories& factories);

}  // namespace app
