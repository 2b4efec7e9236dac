/*
 * Builds the successful reply, the default answers and the client that tests start from. The
 * wildcard answer goes to whichever fake is given, the token answer to the one named core.
 */
#include "tests/apiclient/client_fixture.h"

#include "service/config/loader.h"

namespace tests::platform {

api::Response Ok(const std::string& result, std::int64_t count) {
  api::Response r;
  r.set_status(true);
  r.set_result(result);
  r.set_count(count);
  return r;
}

void ProgramDefaults(support::FakePlatformService& fake) {
  fake.Program("*", support::FakeReply::Of(Ok(R"({"ok":true})", 3)));
  if (fake.Name() == "core") {
    fake.Program(kGetToken, support::FakeReply::Of(Ok(R"({"expiresAt":4102444800,"accessToken":"svc"})")));
  }
}

std::unique_ptr<apiclient::Client> NewTestClient(service::etcd::Client& etcd) {
  apiclient::config::Config cfg;
  cfg.Type = "project";
  cfg.ProjectId = "p0";
  cfg.EtcdConfig = "/no/document/here";
  // The store is shared by the process, so settings left by an earlier test are dropped first.
  service::config::ResetStore();
  return apiclient::NewClient(etcd, cfg);
}

}  // namespace tests::platform
