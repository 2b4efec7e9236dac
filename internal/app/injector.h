// The wiring: builds every client of the process in a fixed order and owns
// them. Built and released on the main task, during start-up and stop.
#pragma once

#include <functional>
#include <memory>

#include "apiclient/client.h"
#include "apiclient/config/config.h"
#include "internal/app/api/websocket.h"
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

namespace app {

namespace sa = service::pkg::auth;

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
  std::function<std::unique_ptr<service::mq::MQ>(const service::mq::Config&)> NewMQ;
  std::function<std::unique_ptr<service::interfaces::DataAquisitionClient>(apiclient::Client&)>
      InitGrpcDataAcquisitionClient;
  std::function<std::unique_ptr<api::Websocket>(sa::Auther&, service::gormdb::Client&, service::redisdb::Client&,
                                                service::cron::Cron&, service::mq::MQ&, apiclient::Client&,
                                                service::interfaces::DataAquisitionClient&)>
      NewWebsocket;
};

// The real parts.
Factories DefaultFactories();

// The wired clients. Members are declared in construction order. The
// destructor (the wiring's clean-up) first releases the queue and the
// scheduler, so that no message, reconnect callback or job reaches the
// websocket service while it goes; then the rest in reverse order: websocket
// service, data access, SQL, API client, etcd, token authority, Redis. A
// failing step releases what was built before it in reverse order, and its
// exception propagates.
class Injector {
 public:
  Injector(const service::config::Config& app, const Factories& factories);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

 private:
  // Steps 1-9, in order.
  std::unique_ptr<service::redisdb::Client> redis_;
  std::unique_ptr<sa::Auther> auth_;
  std::unique_ptr<service::etcd::Client> etcd_;
  std::unique_ptr<apiclient::Client> api_;
  std::unique_ptr<service::gormdb::Client> db_;
  std::unique_ptr<service::cron::Cron> cron_;
  std::unique_ptr<service::mq::MQ> mq_;
  std::unique_ptr<service::interfaces::DataAquisitionClient> data_;
  std::unique_ptr<api::Websocket> websocket_;
  // Step 10.
  router::Router router_;

 public:
  sa::Auther& Auth;
  service::etcd::Client& Client;
  apiclient::Client& ApiClient;
  service::app::IRouter& HttpRouter;
  api::Websocket& WebsocketAPI;
};

// Builds the injector from the loaded configuration (app::config::C.App).
std::unique_ptr<Injector> BuildInjector(const Factories& factories = DefaultFactories());
std::unique_ptr<Injector> BuildInjector(const service::config::Config& app, const Factories& factories);

}  // namespace app
