// The shared part of the ten service connection holders: one gRPC connection
// and one REST client to one service, each made on first use under the
// holder's lock, and closed (REST first) when the holder goes.
//
// Threads: every member may be called from any thread; the first use makes
// the connection once, concurrent first uses wait for it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/errors/errors.h"

namespace apiclient::conn {

class Holder {
 public:
  Holder(std::string name, const config::Config& cfg, const service::etcd::Registry& registry, DialOption cred,
         Middleware httpCred);
  // Close, unless it ran before.
  virtual ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  const std::string& Name() const { return name_; }

  // The clean-up: closes the REST client, then the gRPC connection; a close
  // failure is logged ("rest close error: %s", "grpc close error: %s"). A
  // closed holder connects no more: its getters fail with "客户端是空". For
  // the owner's stop, while others may still hold the holder.
  void Close();

  // Makes the gRPC connection unless there is one; throws the response error
  // "grpc.Dial error: %s".
  void createConn();
  // Makes the REST client unless there is one; throws "rest error: %s".
  void createRestConn();
  // The REST client, made on first use.
  std::shared_ptr<RestClient> GetRestClient();
  // The REST client as it is now (none before createRestConn).
  std::shared_ptr<RestClient> restClient() const;
  // The gRPC connection as it is now (none before first use).
  std::shared_ptr<GrpcConn> conn() const;
  // The connection every stub of the package uses, connecting first;
  // "客户端是空" when there is none after all.
  std::shared_ptr<GrpcConn> Connection();

 protected:
  // A stub of the holder's connection, connecting first; "客户端是空" when
  // there is no connection after all.
  template <class Stub>
  Stub Get() {
    return Stub(Connection());
  }

 private:
  const std::string name_;
  mutable std::shared_mutex lock_;
  bool closed_ = false;
  std::shared_ptr<GrpcConn> conn_;
  std::shared_ptr<RestClient> restClient_;
  const config::Config config_;
  const service::etcd::Registry& registry_;
  const DialOptions opts_;
  const Middlewares middlewares_;
};

}  // namespace apiclient::conn
