// The etcd layer of the configuration loader: documents read over a
// short-lived etcd connection.
#pragma once

#include <memory>

#include "service/config/loader.h"
#include "service/etcd/config.h"

namespace service::etcd::source {

// Opens a configuration source over NewConn; fails as NewConn does.
std::unique_ptr<config::EtcdSource> Open(const Config& config);

// Makes Open the loader's etcd connector. Call before the configuration is
// loaded.
void Install();

}  // namespace service::etcd::source
