// The application's identity in a call context: the running service's
// instance (id, name, version, metadata, endpoints). The server set-up
// (service/app/init_app.h) makes it the base of every request context of its
// servers; the platform connections send its name with every call
// ("x-md-service-name").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/context/context.h"

namespace service::context {

struct AppInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;
};

Context NewAppContext(const Context& ctx, AppInfo app);
// The identity ctx carries, or nullptr.
const AppInfo* AppFromContext(const Context& ctx);

}  // namespace service::context
