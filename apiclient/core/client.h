// The connection holder of the core service ("core"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "core/core.stubs.h"

namespace apiclient::core {

// The name the base looks the service up by in the registry; it also starts the holder's connect
// log lines.
inline constexpr const char* kServiceName = "core";

// Adds only typed getters to Holder. Each builds a new stub on the one connection that
// Holder::Connection returns, so asking for several services opens no further connections. Any
// getter can therefore throw: "grpc.Dial error: ..." when the first connect fails, which a later
// getter tries again, and "客户端是空" once the holder is closed.
class Client : public conn::Holder {
 public:
  // The two credentials go separate ways: cred becomes the only dial option of the gRPC
  // connection, httpCred the only middleware of the REST client. Only a reference to registry is
  // kept, so it must live longer than this client.
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::core::AppServiceClient GetAppServiceClient() { return Get<::core::AppServiceClient>(); }
  ::core::UserServiceClient GetUserServiceClient() { return Get<::core::UserServiceClient>(); }
  ::core::LogServiceClient GetLogServiceClient() { return Get<::core::LogServiceClient>(); }
  ::core::TableSchemaServiceClient GetTableSchemaServiceClient() { return Get<::core::TableSchemaServiceClient>(); }
  ::core::TableRecordServiceClient GetTableRecordServiceClient() { return Get<::core::TableRecordServiceClient>(); }
  ::core::TableDataServiceClient GetTableDataServiceClient() { return Get<::core::TableDataServiceClient>(); }
  ::core::MessageServiceClient GetMessageServiceClient() { return Get<::core::MessageServiceClient>(); }
  ::core::DataQueryServiceClient GetDataQueryServiceClient() { return Get<::core::DataQueryServiceClient>(); }
  ::core::RoleServiceClient GetRoleServiceClient() { return Get<::core::RoleServiceClient>(); }
  ::core::CatalogServiceClient GetCatalogServiceClient() { return Get<::core::CatalogServiceClient>(); }
  ::core::DeptServiceClient GetDeptServiceClient() { return Get<::core::DeptServiceClient>(); }
  ::core::SettingServiceClient GetSettingServiceClient() { return Get<::core::SettingServiceClient>(); }
  ::core::SystemVariableServiceClient GetSystemVariableServiceClient() {
    return Get<::core::SystemVariableServiceClient>();
  }
  ::core::BackupServiceClient GetBackupServiceClient() { return Get<::core::BackupServiceClient>(); }
  ::core::TaskManagerServiceClient GetTaskManagerServiceClient() { return Get<::core::TaskManagerServiceClient>(); }
  ::core::DashboardServiceClient GetDashboardServiceClient() { return Get<::core::DashboardServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  // The clean-up runs when the last shared owner lets go, so a copy kept elsewhere holds the
  // connections open unless Close is called.
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::core
