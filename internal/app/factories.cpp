// Stand-ins for the parts that later issues build: each logs once that it is
// missing, so the service starts and runs without it.
#include <memory>
#include <string>

#include "internal/app/injector.h"
#include "service/logger/logger.h"

namespace app {

namespace {

namespace sc = service;

void Missing(const char* part) {
  sc::logger::Infof("%s: not built yet, the service runs without it", std::string(part));
}

class RedisPlaceholder : public sc::redisdb::Client {
 public:
  RedisPlaceholder() { Missing("Redis client"); }
};

class AutherPlaceholder : public sa::Auther {
 public:
  AutherPlaceholder() { Missing("token authority"); }
};

class EtcdPlaceholder : public sc::etcd::Client {
 public:
  EtcdPlaceholder() { Missing("etcd client"); }
};

class ApiClientPlaceholder : public apiclient::Client {
 public:
  ApiClientPlaceholder() { Missing("platform API client"); }
};

class DBPlaceholder : public sc::gormdb::Client {
 public:
  DBPlaceholder() { Missing("SQL client"); }
};

class MQPlaceholder : public sc::mq::MQ {
 public:
  MQPlaceholder() { Missing("message queue"); }
  void Callback(sc::mq::Callback&) override {}
  void Consume(const sc::context::Context&, const std::vector<std::string>&, int, sc::mq::Handler) override {}
  void ConsumeCloseShare(const sc::context::Context&, const std::vector<std::string>&, int,
                         sc::mq::Handler) override {}
  void Publish(const sc::context::Context&, const std::vector<std::string>&, std::string_view) override {}
  void UnSubscription(const sc::context::Context&, const std::vector<std::string>&) override {}
};

class DataPlaceholder : public sc::interfaces::DataAquisitionClient {
 public:
  DataPlaceholder() { Missing("data-access client"); }
};

class WebsocketPlaceholder : public api::Websocket {
 public:
  WebsocketPlaceholder() { Missing("websocket service"); }
  Websocket& CheckFreshTimeoutTask(const std::string&) override { return *this; }
};

}  // namespace

Factories DefaultFactories() {
  Factories f;
  f.InitRedisDB = [](const sc::redisdb::Redis&) { return std::make_unique<RedisPlaceholder>(); };
  f.InitAuth = [](sc::redisdb::Client&, const sc::config::JWTAuth&) { return std::make_unique<AutherPlaceholder>(); };
  f.NewEtcd = [](const sc::etcd::Config&) { return std::make_unique<EtcdPlaceholder>(); };
  f.InitAPIClient = [](sc::etcd::Client&, const apiclient::config::Config&) {
    return std::make_unique<ApiClientPlaceholder>();
  };
  f.InitDB = [](const sc::gormdb::DBConfig&) { return std::make_unique<DBPlaceholder>(); };
  f.InitCron = [] { return sc::cron::InitCron(); };
  f.NewMQ = [](const sc::mq::Config&) { return std::make_unique<MQPlaceholder>(); };
  f.InitGrpcDataAcquisitionClient = [](apiclient::Client&) { return std::make_unique<DataPlaceholder>(); };
  f.NewWebsocket = [](sa::Auther&, sc::gormdb::Client&, sc::redisdb::Client&, sc::cron::Cron&, sc::mq::MQ&,
                      apiclient::Client&, sc::interfaces::DataAquisitionClient&) {
    return std::make_unique<WebsocketPlaceholder>();
  };
  return f;
}

}  // namespace app
