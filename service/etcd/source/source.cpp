/*
 * Lets the configuration loader read documents from etcd: Install registers Open, which connects
 * and wraps the client in a source that owns it until destroyed.
 */
#include "service/etcd/source/source.h"

#include <exception>
#include <utility>

#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/logger/logger.h"

namespace service::etcd::source {

namespace {

class Source final : public config::EtcdSource {
 public:
  explicit Source(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  ~Source() override {
    try {
      // Closed here so that a failure is caught and logged; an exception leaving a destructor
      // would end the process.
      client_->Close();
    } catch (const std::exception& e) {
      logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", "读配置,关闭etcd连接错误");
    }
  }

  std::vector<config::EtcdDocument> Read(const std::string& prefix) override {
    std::vector<config::EtcdDocument> documents;
    // The loop keeps the whole response alive, so its strings can be moved out. The background
    // context leaves the client's default time limit in force.
    for (KeyValue& kv : client_->GetPrefix(context::Background(), prefix).Kvs) {
      documents.push_back({std::move(kv.Key), std::move(kv.Value)});
    }
    return documents;
  }

 private:
  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<config::EtcdSource> Open(const Config& config) { return std::make_unique<Source>(NewConn(config)); }

void Install() { config::SetEtcdConnector(Open); }

}  // namespace service::etcd::source
