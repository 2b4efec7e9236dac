#include "apiclient/client.h"

#include <cctype>

#include "apiclient/algorithm/client.h"
#include "apiclient/auth/auth.h"
#include "apiclient/core/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/driver/client.h"
#include "apiclient/engine/client.h"
#include "apiclient/flow/client.h"
#include "apiclient/live/client.h"
#include "apiclient/quelt/client.h"
#include "apiclient/report/client.h"
#include "apiclient/warning/client.h"
#include "service/config/loader.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"

namespace apiclient {

namespace json = service::json;
namespace se = service::errors;
using json::Value;

Client::Client() = default;

Client::~Client() {
  // In the reverse order of use: calls go through the holders to the token
  // client, which fetches through the quelt and core holders. So the holders
  // close first, in their order (a closed holder connects no more, so a
  // refresh still in flight never reaches the registry), and the token client
  // goes last; a call still in flight keeps it while it asks for a token.
  for (conn::Holder* holder : std::initializer_list<conn::Holder*>{
           QueltClient.get(), CoreClient.get(), FlowClient.get(), WarningClient.get(), DriverClient.get(),
           DataServiceClient.get(), FlowEngineClient.get(), ReportClient.get(), LiveClient.get(),
           AlgorithmClient.get()}) {
    if (holder) holder->Close();
  }
  QueltClient.reset();
  CoreClient.reset();
  FlowClient.reset();
  WarningClient.reset();
  DriverClient.reset();
  DataServiceClient.reset();
  FlowEngineClient.reset();
  ReportClient.reset();
  LiveClient.reset();
  AlgorithmClient.reset();
  AuthClient.reset();
}

std::string Client::GetToken() const {
  if (!AuthClient) throw errors::NewMsg("获取token客户端错误,%s", std::string("客户端是空"));
  return AuthClient->Token(service::context::Background());
}

namespace {

bool IsEmpty(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

bool HasUpper(const std::string& s) {
  for (char c : s) {
    if (std::isupper(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fills the empty entries of dst from src; maps on both sides are filled
// entry by entry; values that are set stay.
void Fill(Value& dst, const Value& src) {
  for (const auto& [key, value] : src.items()) {
    if (value.is_null()) continue;
    auto it = dst.find(key);
    if (it == dst.end()) {
      dst[key] = value;
    } else if (it->is_object() && value.is_object() && !it->empty()) {
      Fill(*it, value);
    } else if (IsEmpty(*it)) {
      *it = value;
    }
  }
}

[[noreturn]] void Wrap(const char* format) {
  se::Throw(se::Errorf(format, se::CurrentError()));
}

}  // namespace

config::Config CompleteConfig(config::Config cfg, const Value& section) {
  if (!section.empty()) {
    Value map;
    try {
      map = json::ToValue(cfg);
    } catch (const std::exception&) {
      Wrap("复制配置错误, %w");
    }
    // The section's keys are lower case: a camel-case member never meets its
    // key in the fill and takes the section's value in the decoding, even an
    // empty one. Every other member takes it only where it is empty.
    Value camel = Value::object();
    Value rest = Value::object();
    for (const auto& [key, value] : section.items()) {
      bool is_camel = false;
      for (const auto& [member, ignored] : map.items()) {
        if (HasUpper(member) && Lower(member) == key) {
          if (!value.is_null()) camel[member] = value;
          is_camel = true;
        }
      }
      if (!is_camel) rest[key] = value;
    }
    try {
      Fill(map, rest);
      for (const auto& [member, value] : camel.items()) map[member] = value;
    } catch (const std::exception&) {
      Wrap("合并配置错误, %w");
    }
    try {
      config::Config out;
      json::WeakMapToStruct(out, map);
      cfg = std::move(out);
    } catch (const std::exception&) {
      Wrap("复制结构配置错误, %w");
    }
  }
  if (cfg.Timeout == 0) cfg.Timeout = 120;
  return cfg;
}

std::unique_ptr<Client> NewClient(service::etcd::Client& etcd, const config::Config& given) {
  config::Config cfg = given;
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = "/movane/config/pro.json";

  service::etcd::GetResponse documents;
  try {
    auto [ctx, cancel] = service::context::Background().WithTimeout(std::chrono::seconds(10));
    documents = etcd.GetPrefix(ctx, cfg.EtcdConfig);
    cancel();
  } catch (const std::exception&) {
    Wrap("查询配置中心错误, %w");
  }
  // The etcd document, then the environment over it.
  Value map = Value::object();
  try {
    for (const service::etcd::KeyValue& kv : documents.Kvs) {
      const auto dot = kv.Key.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : kv.Key.substr(dot + 1);
      Value document = service::config::DecodeDocument(kv.Key, ext, kv.Value);
      // The loader stores protected values decoded; so must this merge.
      service::config::DecryptConfig(document);
      service::config::MergeMaps(map, document);
    }
    service::config::MergeMaps(map, service::config::EnvironmentMap());
  } catch (const std::exception&) {
    Wrap("加载配置中心错误, %w");
  }
  try {
    service::config::Merge(map);
  } catch (const std::exception&) {
    Wrap("合并配置错误, %w");
  }
  cfg = CompleteConfig(std::move(cfg), service::config::Get("App.API"));

  std::unique_ptr<Client> client(new Client());
  client->registry_ = std::make_unique<service::etcd::Registry>(etcd);
  const service::etcd::Registry& registry = *client->registry_;
  client->AuthClient = auth::NewClient(cfg);
  // Weakly: the token client holds the quelt and core holders, whose
  // connections hold these credentials.
  const auth::CustomCredential cred =
      auth::NewCustomCredential([tokens = std::weak_ptr(client->AuthClient)] { return tokens.lock(); });
  const conn::DialOption option = cred.Option();
  const conn::Middleware middleware = cred.HttpToken();
  client->QueltClient = quelt::NewClient(cfg, registry, option, middleware);
  client->CoreClient = core::NewClient(cfg, registry, option, middleware);
  client->AuthClient->SetClient(client->QueltClient, client->CoreClient);
  client->FlowClient = flow::NewClient(cfg, registry, option, middleware);
  client->WarningClient = warning::NewClient(cfg, registry, option, middleware);
  client->DriverClient = driver::NewClient(cfg, registry, option, middleware);
  client->DataServiceClient = dataservice::NewClient(cfg, registry, option, middleware);
  client->FlowEngineClient = engine::NewClient(cfg, registry, option, middleware);
  client->ReportClient = report::NewClient(cfg, registry, option, middleware);
  client->LiveClient = live::NewClient(cfg, registry, option, middleware);
  client->AlgorithmClient = algorithm::NewClient(cfg, registry, option, middleware);
  return client;
}

}  // namespace apiclient
