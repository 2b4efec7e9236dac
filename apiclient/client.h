// The platform API client: the token client and one connection holder per
// platform service, with the typed operations over them (each one row of
// the call engine, operation.h). Built once by NewClient; shared by every
// task without a lock of its own (its members never change; the holders and
// the token client guard themselves).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/operation.h"
#include "service/context/context.h"
#include "service/json/record.h"

namespace engine {
class RunResponse;
}  // namespace engine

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

// What a data interface answered through the data service: its HTTP status,
// its headers as the service sent them, and its body (in JSON the two byte
// fields are Base64 text).
struct ProxyResult {
  std::int32_t Code = 0;
  service::json::Bytes Headers;
  service::json::Bytes Body;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ProxyResult, Code, "code"), JSON_FIELD(ProxyResult, Headers, "headers"),
                           JSON_FIELD(ProxyResult, Body, "body"));
  }
};

class Client {
 public:
  // The clean-up: the holders close their connections in the order
  // quelt, core, flow, warning, driver, data service, flow engine, report,
  // live, algorithm (failures are logged), then the token client goes. Calls
  // already under way end on their own and use nothing released.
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

  // The operations of the lists (apiclient/operations/*.def): one method an
  // entry, beside those written by hand.
#define APICLIENT_DEFAULT(value) = value
#define APICLIENT_OPERATION(Name, Return, Family, Parameters, ...) \
  Return Name(const Context& ctx, APICLIENT_UNPAREN Parameters) const;
#define APICLIENT_ROW(...)

  // ---- core table data, tags and commands, roles
#include "apiclient/operations/table_data.def"

  // ---- core users, logs, table schemas and table records
  // The three device reads report a transport error as it is (no
  // "请求错误" prefix). GetCurrentUserInfo runs under the user's token.
#include "apiclient/operations/core_records.def"
  // Table schemas over the core service's REST interface: the REST
  // client's errors as they are.
  void RestQueryTableSchema(const Context& ctx, const std::string& projectId, In query, Out result) const;

  // ---- core messages, logs, data queries, roles, department lookups, table
  // data by database, catalog, departments, settings, apps, system
  // variables, task manager and dashboards
  // GetWarningFilterIDs runs under the user's token (refused when empty).
#include "apiclient/operations/core_misc.def"

  // ---- driver and live
  // RtspPull returns the result bytes as they came (not decoded).
#include "apiclient/operations/driver_live.def"

  // ---- flow engine and algorithm
  // The project goes unchanged into the metadata (no "default"); the engine's
  // refusals come as "流程执行错误,%s".
  std::shared_ptr<::engine::RunResponse> Run(const Context& ctx, const std::string& projectId,
                                             const std::string& flowConfig, const std::string& elementB,
                                             In variables) const;
  void Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
              In variables) const;
  void Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
            const std::string& errMessage) const;
  // The result bytes of a reply with code 200, whatever its status; any other
  // code is logged and fails with status 400 and that code.
  std::string AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id, In data) const;

  // ---- core backups
  // The count goes into count, only once the result decoded.
  void QueryBackup(const Context& ctx, const std::string& projectId, In query, Out result, std::int64_t& count) const;
  // Given a result value, the result is logged, then decoded.
  std::string GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                        Out result = nullptr) const;
#include "apiclient/operations/backup.def"
  // Sends exactly size bytes of reader in chunks of 1024 (an input that ends
  // early fails), closes its side and reads the service's answer: a refusal
  // is a failure. The password travels only in the call's metadata.
  void UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, std::int64_t size,
                    std::istream& reader) const;
  // Writes the backup's chunks into writer as they come.
  void DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                      const std::string& password, std::ostream& writer) const;

  // ---- data service
  // Creates, updates, deletes and deletes-many read nothing of the result.
#include "apiclient/operations/data_service.def"
  ProxyResult DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                 In data) const;

  // ---- flow service
#include "apiclient/operations/flow_service.def"

  // ---- report service
#include "apiclient/operations/report_service.def"

  // ---- project management: no project; the caller's metadata goes as it is
#include "apiclient/operations/project_service.def"
  // Over REST; the REST client's errors as they are.
  void RestQueryProject(const Context& ctx, In query, Out result) const;

  // ---- warning service
  // QueryWarn sends token as "Authorization" as it is; an empty one leaves
  // the service's own.
#include "apiclient/operations/warning_service.def"

#undef APICLIENT_OPERATION
#undef APICLIENT_ROW
#undef APICLIENT_DEFAULT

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
