#include "service/app/init_app.h"

#include <stdexcept>

#include "service/logger/logger.h"
#include "service/tr/tracer.h"

namespace service::app {

CleanFunc InitApp(etcd::Client& /*client*/, const Http* /*http*/, const Grpc* /*grpc*/,
                  const config::Config& app) {
  if (app.ServerName.empty()) throw std::runtime_error("服务名为空");
  std::function<void()> shutdown_tracing;
  if (app.Trace.Enable) shutdown_tracing = tr::InitStdoutExporter(app.ServerName);
  // The HTTP server and the registration come with their own issues; the
  // service runs without them until then.
  logger::Infof("%s", "HTTP server: not built yet, the service runs without it");
  return [shutdown_tracing] {
    if (!shutdown_tracing) return;
    try {
      shutdown_tracing();
    } catch (const std::exception& e) {
      logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", "关闭链路追踪错误");
    }
  };
}

}  // namespace service::app
