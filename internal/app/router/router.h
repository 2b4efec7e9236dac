// The program's routes: the websocket route under "/core".
#pragma once

#include <string>

#include "apiclient/client.h"
#include "internal/app/api/websocket.h"
#include "service/app/router.h"
#include "service/gormdb/client.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"

namespace app::router {

// Borrows the clients it holds; the injector owns them.
class Router : public service::app::IRouter {
 public:
  Router(service::pkg::auth::Auther& auth, service::gormdb::Client& db, service::redisdb::Client& redis,
         apiclient::Client& api, api::Websocket& websocket)
      : Auth(auth), DB(db), RedisDB(redis), ApiClient(api), WebsocketAPI(websocket) {}

  std::string Prefixes() const override { return "/core"; }
  // GET "/core/ws/:type": the websocket endpoint.
  void Register(service::app::Engine& engine) override;

  service::pkg::auth::Auther& Auth;
  service::gormdb::Client& DB;
  service::redisdb::Client& RedisDB;
  apiclient::Client& ApiClient;
  api::Websocket& WebsocketAPI;
};

}  // namespace app::router
