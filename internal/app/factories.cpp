// The factories of the real parts.
#include <memory>
#include <string>

#include "internal/app/injector.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/config/config.h"
#include "service/gormdb/gormdb.h"
#include "service/init/auther/auther.h"
#include "service/mq/config.h"
#include "service/interfaces/data_aquisition_client.h"

namespace app {

namespace {

namespace sc = service;

// The websocket service's administrator check: the platform's answer.
class PlatformAdminCheck : public api::AdminRoleChecker {
 public:
  explicit PlatformAdminCheck(const apiclient::Client& client) : client_(client) {}
  void AdminRoleCheck(const sc::context::Context& ctx, const std::string& projectID, const std::string& token,
                      sc::json::Value& out) const override {
    client_.AdminRoleCheck(ctx, projectID, token, out);
  }

 private:
  const apiclient::Client& client_;
};

// What the websocket service takes from the configuration and the platform
// client. The root user's name is read at each connection, since the etcd
// document may change it.
api::WebsocketOptions WebsocketOptionsOf(const sc::config::Config& app, const apiclient::Client& client) {
  api::WebsocketOptions o;
  o.AdminCheck = std::make_shared<PlatformAdminCheck>(client);
  o.RootUserName = [] { return app::config::C.App.Root.UserName; };
  o.CORSEnable = app.CORS.Enable;
  o.AllowOrigins.assign(app.CORS.AllowOrigins.begin(), app.CORS.AllowOrigins.end());
  return o;
}

}  // namespace

Factories DefaultFactories() {
  Factories f;
  f.InitRedisDB = [](const sc::redisdb::Redis& c) { return sc::redisdb::NewRedisDB(c); };
  f.InitAuth = [](sc::redisdb::Client& cli, const sc::config::JWTAuth& c) { return sc::init::auther::NewAuth(cli, c); };
  f.NewEtcd = [](const sc::etcd::Config& c) { return sc::etcd::New(c); };
  f.InitAPIClient = [](sc::etcd::Client& etcd, const apiclient::config::Config& c) {
    return apiclient::NewClient(etcd, c);
  };
  f.InitDB = [](const sc::gormdb::DBConfig& c) -> std::unique_ptr<sc::gormdb::Client> { return sc::gormdb::NewDB(c); };
  f.InitCron = [] { return sc::cron::InitCron(); };
  f.NewMQ = [](const sc::mq::Config& c) { return sc::mq::NewMQ(c); };
  f.InitGrpcDataAcquisitionClient = [](apiclient::Client& api) { return sc::interfaces::NewDataAquisitionClient(api); };
  f.NewWebsocket = [](sa::Auther& auth, sc::gormdb::Client& db, sc::redisdb::Client& redis, sc::cron::Cron& c,
                      sc::mq::MQ& mq, apiclient::Client& api, sc::interfaces::DataAquisitionClient& data) {
    return api::NewWebsocket(auth, db, redis, c, mq, api, data, WebsocketOptionsOf(app::config::C.App, api));
  };
  return f;
}

}  // namespace app
