// The token check of every HTTP request that carries a token. A token of the
// tenant-management service ("quelt") is exchanged for a project token of the
// root user, which the later handlers then see.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/web/engine/check_lane.h"
#include "service/web/middleware/skipper.h"

namespace service::pkg::auth {
class Auther;
}

namespace service::web::middleware {

// Requests without a token pass unchanged: the handlers that need one demand
// it themselves. A token that fails the check is answered with its error and
// ends the chain. `auth` must outlive the middleware. The check may block on
// the revocation store: the chain runs on the worker pool, and with a
// positive `timeout` the check (the exchange of a tenant token included) ends
// within it, a store that does not answer failing the request as one that
// cannot be reached does.
HandlerFunc TokenMiddleware(pkg::auth::Auther& auth, std::string root_user_name, std::vector<SkipperFunc> skippers = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The same check made before the chain (ServerOptions::Prepare): ParseUserID
// of the request's token runs on `lane` under `timeout`, so no worker of the
// chains waits for the revocation store, and TokenMiddleware then takes its
// answer instead of asking again. Give both the same skippers.
engine::PrepareFunc TokenPrepare(pkg::auth::Auther& auth, std::shared_ptr<engine::CheckLane> lane,
                                 std::chrono::milliseconds timeout, std::vector<SkipperFunc> skippers = {});

}  // namespace service::web::middleware
