// The platform API client: the token client and one connection holder per
// platform service, with the typed operations over them (each one row of
// the call engine, operation.h). Built once by NewClient; shared by every
// task without a lock of its own (its members never change; the holders and
// the token client guard themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/operation.h"
#include "service/context/context.h"

namespace service::etcd {
class Client;
class Registry;
}  // namespace service::etcd

namespace apiclient {

namespace auth {
class Client;
}  // namespace auth
namespace quelt {
class Client;
}  // namespace quelt
namespace core {
class Client;
}  // namespace core
namespace flow {
class Client;
}  // namespace flow
namespace warning {
class Client;
}  // namespace warning
namespace driver {
class Client;
}  // namespace driver
namespace dataservice {
class Client;
}  // namespace dataservice
namespace engine {
class Client;
}  // namespace engine
namespace report {
class Client;
}  // namespace report
namespace live {
class Client;
}  // namespace live
namespace algorithm {
class Client;
}  // namespace algorithm

using service::context::Context;

class Client {
 public:
  // The clean-up: the holders close their connections in the order
  // quelt, core, flow, warning, driver, data service, flow engine, report,
  // live, algorithm (failures are logged).
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<auth::Client> AuthClient;
  std::shared_ptr<quelt::Client> QueltClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  std::shared_ptr<live::Client> LiveClient;
  std::shared_ptr<algorithm::Client> AlgorithmClient;

  // The service's access token (the token client's Token).
  std::string GetToken() const;

  // ---- core table data, tags and commands
  // Returns the reply's count; a decoding failure is a CountError with it.
  std::int64_t QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                              In query, Out result) const;
  void QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               In query, Out result) const;
  // The raw result bytes (decoded into result too when it is given).
  std::string GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const std::string& id, Out result = nullptr) const;
  void DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, Out result) const;
  void DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           In query, Out result) const;
  void UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, In updateData, Out result) const;
  void ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const std::string& id, In updateData, Out result) const;
  void CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       In createData, Out result) const;
  void CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           In createData, Out result) const;
  std::string FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& id, Out result = nullptr) const;
  void FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                            Out result) const;
  void FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, Out result) const;

  // ---- roles
  // Whether the user of token (sent as it is, under "Authorization") holds
  // an administrator role: the result's "data".
  void AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                      Out result) const;

 protected:
  // A client without holders (stand-ins): every operation fails to take its
  // stub.
  Client();

 private:
  friend std::unique_ptr<Client> NewClient(service::etcd::Client& etcd, const config::Config& cfg);
  std::unique_ptr<service::etcd::Registry> registry_;  // outlives the holders
};

// Completes cfg from the configuration document in etcd (under EtcdConfig,
// "/movane/config/pro.json" when empty) and the process-wide store, builds
// the token client and the holders, and connects the algorithm service.
// Throws "查询配置中心错误, %w", "加载配置中心错误, %w", "合并配置错误, %w",
// "复制配置错误, %w", "复制结构配置错误, %w" or the algorithm holder's error.
std::unique_ptr<Client> NewClient(service::etcd::Client& etcd, const config::Config& cfg);

// The settings completed from the section "App.API" of the store (the step
// of NewClient after the merge), with Timeout 0 → 120.
config::Config CompleteConfig(config::Config cfg, const service::json::Value& section);

}  // namespace apiclient
