// The connection holder of the report service ("report"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "report/report.stubs.h"

namespace apiclient::report {

inline constexpr const char* kServiceName = "report";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::report::ReportServiceClient GetReportServiceClient() { return Get<::report::ReportServiceClient>(); }
  ::report::ReportCopyServiceClient GetReportCopyServiceClient() { return Get<::report::ReportCopyServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::report
