#include "service/app/init_app.h"

#include <stdexcept>

#include "service/logger/logger.h"

namespace service::app {

CleanFunc InitApp(etcd::Client& /*client*/, const Http* /*http*/, const Grpc* /*grpc*/,
                  const config::Config& app) {
  if (app.ServerName.empty()) throw std::runtime_error("服务名为空");
  // The HTTP server, registration and tracing come with their own issue; the
  // service runs without them until then.
  logger::Infof("%s", "HTTP server: not built yet, the service runs without it");
  return [] {};
}

}  // namespace service::app
