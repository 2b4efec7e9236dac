/*
 * Keeps two clients behind one lock and one closed flag, each built on demand. A getter first runs
 * the matching create step, which looks under the shared lock and builds under the exclusive one,
 * then reads the pointer back under a new shared lock. The closed flag is never reset, so a create
 * step after Close throws instead of connecting again.
 */
#include "apiclient/conn/holder.h"

#include <mutex>

#include "service/config/mask.h"
#include "service/logger/logger.h"

namespace apiclient::conn {

namespace logger = service::logger;

// The registry is kept by reference and must outlive the holder; cfg is copied.
Holder::Holder(std::string name, const config::Config& cfg, const service::etcd::Registry& registry,
               DialOption cred, Middleware httpCred)
    : name_(std::move(name)), config_(cfg), registry_(registry), opts_{std::move(cred)},
      middlewares_{std::move(httpCred)} {}

Holder::~Holder() { Close(); }

void Holder::Close() {
  std::unique_lock lock(lock_);
  if (closed_) return;
  // Set before the closes, so the destructor's Close after an explicit one returns early.
  closed_ = true;
  if (restClient_) {
    try {
      restClient_->Close();
    } catch (const std::exception& e) {
      logger::Errorf("rest close error: %s", std::string(e.what()));
    }
  }
  if (conn_) {
    try {
      conn_->Close();
    } catch (const std::exception& e) {
      logger::Errorf("grpc close error: %s", std::string(e.what()));
    }
  }
}

void Holder::createConn() {
  {
    std::shared_lock lock(lock_);
    // A closed holder falls through even when conn_ is set, to reach the throw below.
    if (conn_ && !closed_) return;
  }
  std::unique_lock lock(lock_);
  if (closed_) throw errors::NewMsg("客户端是空");
  // Two threads can both see no connection under the shared lock; the second to get the exclusive
  // lock finds the first one's here.
  if (conn_) return;
  logger::Infof("%s grpc client cc, %+v", name_, service::config::Masked(config_));
  try {
    // If this throws, conn_ stays empty and the next call tries again.
    conn_ = CreateConn(name_, config_, registry_, opts_);
  } catch (const std::exception& e) {
    throw errors::NewMsg("grpc.Dial error: %s", std::string(e.what()));
  }
}

void Holder::createRestConn() {
  {
    std::shared_lock lock(lock_);
    if (restClient_ && !closed_) return;
  }
  std::unique_lock lock(lock_);
  if (closed_) throw errors::NewMsg("客户端是空");
  if (restClient_) return;
  logger::Infof("%s http client createConn, %+v", name_, service::config::Masked(config_));
  try {
    restClient_ = CreateRestConn(name_, config_, registry_, middlewares_);
  } catch (const std::exception& e) {
    throw errors::NewMsg("rest error: %s", std::string(e.what()));
  }
}

std::shared_ptr<RestClient> Holder::GetRestClient() {
  createRestConn();
  return restClient();
}

std::shared_ptr<RestClient> Holder::restClient() const {
  std::shared_lock lock(lock_);
  return restClient_;
}

std::shared_ptr<GrpcConn> Holder::Connection() {
  createConn();
  std::shared_ptr<GrpcConn> c = conn();
  if (!c) throw errors::NewMsg("客户端是空");
  return c;
}

std::shared_ptr<GrpcConn> Holder::conn() const {
  std::shared_lock lock(lock_);
  return conn_;
}

}  // namespace apiclient::conn
