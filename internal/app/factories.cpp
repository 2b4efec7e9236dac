// The factories of the real parts.
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "internal/app/api/warnings/warn_platform.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/cache/department/department.h"
#include "service/cache/store.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/user/user.h"
#include "service/entitys/table.h"
#include "service/flow/record_caches.h"
#include "service/flow/trigger.h"
#include "service/gormdb/gormdb.h"
#include "service/init/auther/auther.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "service/mq/config.h"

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
  // Borrowed, not owned: the client must outlive this check. The injector sees to that by
  // declaring its API client before the websocket service, so the service and the options it was
  // given go first.
  const apiclient::Client& client_;
};

// What the warning statistics need of the platform: the counter system
// variables (the value of the variable's record, its keys matched without
// regard to case) and the records' warning flag.
class PlatformWarnStats : public api::WarnPlatform {
 public:
  explicit PlatformWarnStats(const apiclient::Client& client) : client_(client) {}
  sc::json::Value GetSystemVariable(const sc::context::Context& ctx, const std::string& projectID,
                                    const std::string& id) override {
    sc::entitys::SystemVariableSchema variable;
    client_.GetSystemVariable(ctx, projectID, id, &variable);
    // Only the Value field leaves here; the rest of the record is dropped with the local variable.
    return variable.Value;
  }
  void UpdateSystemVariable(const sc::context::Context& ctx, const std::string& projectID, const std::string& id,
                            const sc::json::Value& value) override {
    // The new value travels as one field of a patch object: a counter of 5 is sent as {"value":
    // 5}. UpdateTableData below sends its data as it gets it, so there the caller builds the field
    // names.
    const sc::json::Value data{{"value", value}};
    // The reply's result is decoded always; without a value to decode into
    // every successful update would be reported as a failure.
    sc::json::Value reply;
    client_.UpdateSystemVariable(ctx, projectID, id, &data, &reply);
  }
  void UpdateTableData(const sc::context::Context& ctx, const std::string& projectID, const std::string& tableID,
                       const std::string& id, const sc::json::Value& data) override {
    // Needed for decoding, as in UpdateSystemVariable; its content is dropped.
    sc::json::Value reply;
    client_.UpdateTableData(ctx, projectID, tableID, id, &data, &reply);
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
  o.WarnStats = std::make_shared<PlatformWarnStats>(client);
  // Captures nothing: the caller hands in the clients on each call, so this callback adds no
  // lifetime rule of its own.
  o.TriggerTableEventFlows = [](const sc::context::Context& ctx, sc::redisdb::Client& redis,
                                sc::interfaces::DataAquisitionClient& data, apiclient::Client& api,
                                const std::string& projectID, const std::string& tableID,
                                const std::string& triggerType, sc::json::Value& newRecord,
                                const sc::json::Value& oldRecord, const std::string& operationType,
                                const std::string& userID) {
    // A JSON null as the old record becomes a null pointer, which is how the flow code is told
    // that there is no earlier record.
    sc::flow::TriggerTableEventFlows(ctx, &redis, &data, api, projectID, tableID, triggerType, newRecord,
                                     oldRecord.is_null() ? nullptr : &oldRecord, operationType, userID);
  };
  o.RootUserName = [] { return app::config::C.App.Root.UserName; };
  // A limit of 0 or less leaves the default set in WebsocketOptions. The test has to come before
  // the cast, since a negative number turned into size_t would become an enormous limit.
  // HandOffBytes below follows the same rule.
  if (app.Server.HTTP.MaxWebsocketQueryLength > 0) {
    o.MaxQueryBytes = static_cast<std::size_t>(app.Server.HTTP.MaxWebsocketQueryLength);
  }
  if (app.MQ.HandOffBytes > 0) o.HandOffBytes = static_cast<std::size_t>(app.MQ.HandOffBytes);
  if (app::config::C.StopGrace > 0) o.StopGrace = std::chrono::seconds(app::config::C.StopGrace);
  // Copied as configured, without Sized(): the injector sizes a copy of its own, so values of 0 or
  // less can still be in this one.
  o.Threads = app::config::C.Threads;
  o.CORSEnable = app.CORS.Enable;
  o.AllowOrigins.assign(app.CORS.AllowOrigins.begin(), app.CORS.AllowOrigins.end());
  return o;
}

// Turns a typed record into a JSON value by writing it as text and parsing that text again, so the
// result has the field names the type's JSON form uses.
template <class T>
sc::json::Value JsonOf(const T& v) {
  sc::json::Value out;
  sc::json::Unmarshal(sc::json::Marshal(v), out);
  return out;
}

// The flow code passes its clients as pointers that may be null, while the caches take references.
// A missing one ends the lookup with a logic_error such as "record caches: no Redis" instead of a
// null dereference. If both are missing, either may be named, since the order in which arguments
// are evaluated is not fixed.
template <class P>
P& Need(P* part, const char* what) {
  if (part == nullptr) throw std::logic_error(std::string("record caches: no ") + what);
  return *part;
}

// The flow code reads the platform's records through the caches.
void InstallRecordCaches() {
  namespace cache = sc::cache;
  using Ctx = sc::context::Context;
  using Redis = sc::redisdb::Client;
  using Data = sc::interfaces::DataAquisitionClient;
  sc::flow::RecordCaches c;
  c.GetTable = [](const Ctx& ctx, Redis* r, Data* d, const std::string& project, const std::string& id) {
    sc::json::Value table;
    cache::table::Get(ctx, Need(r, "Redis"), Need(d, "data access"), project, id, table);
    return table;
  };
  // Users and departments as their JSON text, so their field order reaches the path expressions.
  c.GetUser = [](const Ctx& ctx, Redis* r, Data* d, const std::string& project, const std::string& id) {
    return sc::json::Marshal(*cache::user::Get(ctx, Need(r, "Redis"), Need(d, "data access"), project, id));
  };
  c.GetDept = [](const Ctx& ctx, Redis* r, Data* d, const std::string& project, const std::string& id) {
    return sc::json::Marshal(*cache::department::Get(ctx, Need(r, "Redis"), Need(d, "data access"), project, id));
  };
  c.GetRecord = [](const Ctx& ctx, Redis* r, Data* d, const std::string& project, const std::string& table,
                   const sc::json::Value& id) {
    sc::json::Value record;
    cache::table_data::Get(ctx, Need(r, "Redis"), Need(d, "data access"), project, table, id, record);
    return record;
  };
  c.GetSystemVariable = [](const Ctx& ctx, Redis* r, Data* d, const std::string& project, const std::string& id) {
    return JsonOf(*cache::system_variable::Get(ctx, Need(r, "Redis"), Need(d, "data access"), project, id));
  };
  // The lambdas capture nothing and get their clients on each call, so what is installed here
  // holds no reference to a part of the injector.
  sc::flow::SetRecordCaches(std::move(c));
  sc::cache::SetLocalBytes(app::config::C.LocalCacheBytes > 0 ? static_cast<std::size_t>(app::config::C.LocalCacheBytes)
                                                              : cache::kDefaultLocalBytes);
}

// Which server a client could not reach at start-up, and where; Redis and
// SQL name their address themselves.
std::string QueueServer(const sc::mq::Config& c) {
  std::string type;
  // The type is compared without regard to case: "kafka" becomes "KAFKA". The cast to unsigned
  // char is required, because toupper is undefined for a negative char.
  for (char ch : c.MQType) type += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (type == "KAFKA") {
    std::string brokers;
    for (const auto& broker : c.Kafka.Brokers) brokers += (brokers.empty() ? "" : ",") + broker;
    return "Kafka brokers " + brokers;
  }
  if (type == "RABBIT") return "AMQP broker " + c.RabbitMQ.DNS();
  if (type == "MQTT") return "MQTT broker " + c.MQTT.DNS();
  return "";  // an unknown type: the error says so
}

std::string EtcdServer(const sc::etcd::Config& c) {
  // Without endpoints the result is empty rather than a bare "etcd ", so Naming leaves the error
  // as it is.
  if (c.Endpoints.empty()) return "";
  std::string endpoints;
  for (const auto& endpoint : c.Endpoints) endpoints += (endpoints.empty() ? "" : ",") + endpoint;
  return "etcd " + endpoints;
}

// Runs a build step and adds the server to its failure: "timeout" becomes "timeout (etcd
// a:1,b:2)". The new exception is a runtime_error, so callers can no longer tell the original
// type. Anything not derived from std::exception passes through unchanged.
template <class Fn>
auto Naming(const std::string& server, Fn&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const std::exception& e) {
    // A bare throw passes on the original exception, its type included.
    if (server.empty()) throw;
    throw std::runtime_error(std::string(e.what()) + " (" + server + ")");
  }
}

}  // namespace

Factories DefaultFactories() {
  Factories f;
  f.InitRedisDB = [](const sc::redisdb::Redis& c) { return sc::redisdb::NewRedisDB(c); };
  f.InitAuth = [](sc::redisdb::Client& cli, const sc::config::JWTAuth& c) { return sc::init::auther::NewAuth(cli, c); };
  // The inner lambda may capture by reference because Naming calls it before returning.
  f.NewEtcd = [](const sc::etcd::Config& c) { return Naming(EtcdServer(c), [&] { return sc::etcd::New(c); }); };
  f.InitAPIClient = [](sc::etcd::Client& etcd, const apiclient::config::Config& c) {
    return apiclient::NewClient(etcd, c);
  };
  f.InitDB = [](const sc::gormdb::DBConfig& c) -> std::unique_ptr<sc::gormdb::Client> { return sc::gormdb::NewDB(c); };
  f.InitCron = [] { return sc::cron::InitCron(); };
  f.NewMQ = [](const sc::mq::Config& c, const sc::mq::HandOffOptions& handlers) {
    return Naming(QueueServer(c), [&] { return sc::mq::NewMQ(c, handlers); });
  };
  f.InitGrpcDataAcquisitionClient = [](apiclient::Client& api) {
    // Installing the caches is a side effect of this step. The injector runs it before
    // NewWebsocket, so they are in place before the websocket service exists. A replacement for
    // this factory has to install them itself if flows are to read through them.
    InstallRecordCaches();
    return sc::interfaces::NewDataAquisitionClient(api);
  };
  f.NewWebsocket = [](sa::Auther& auth, sc::gormdb::Client& db, sc::redisdb::Client& redis, sc::cron::Cron& c,
                      sc::mq::MQ& mq, apiclient::Client& api, sc::interfaces::DataAquisitionClient& data) {
    // The options come from the global configuration, not from the sections given to the injector,
    // so the configuration must be loaded before this step runs.
    return api::NewWebsocket(auth, db, redis, c, mq, api, data, WebsocketOptionsOf(app::config::C.App, api));
  };
  return f;
}

}  // namespace app
