// A platform client over a fake core service registered in the test
// binary's own etcd, for the caches' and the data-access tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "service/config/loader.h"
#include "tests/apiclient/platform.h"
#include "tests/support/fake_platform.h"

namespace tests::platform {

// A successful reply in the platform's envelope: the result travels as text, so even text that is
// not JSON can be sent to test decoding.
inline api::Response Ok(const std::string& result, std::int64_t count = 0) {
  api::Response r;
  r.set_status(true);
  r.set_result(result);
  r.set_count(count);
  return r;
}

struct FakeCore {
  std::unique_ptr<service::etcd::Client> etcd;
  std::unique_ptr<support::FakePlatformService> fake;
  std::unique_ptr<apiclient::Client> api;
  std::string reason;

  FakeCore() {
    try {
      etcd = EtcdClient(OwnEtcd());
    } catch (const std::exception& e) {
      // After this return fake and api stay null and Ready is false; Last must not be called then,
      // as it uses fake.
      reason = e.what();
      return;
    }
    fake = std::make_unique<support::FakePlatformService>("core");
    fake->Program("/core.AppService/GetToken",
                  support::FakeReply::Of(Ok(R"({"expiresAt":4102444800,"accessToken":"svc"})")));
    // The token reply is programmed and the fake registered before NewClient below, so both are in
    // place when the client starts.
    fake->Register(*etcd);
    apiclient::config::Config cfg;
    cfg.Type = "project";
    cfg.ProjectId = "p0";
    cfg.EtcdConfig = "/no/document/here";
    service::config::ResetStore();
    api = apiclient::NewClient(*etcd, cfg);
  }
  ~FakeCore() {
    // The client goes before the fake it calls; etcd, a plain member, is destroyed after this
    // body.
    api.reset();
    fake.reset();
  }
  bool Ready() const { return api != nullptr; }
  support::FakeCall Last(const std::string& path) const {
    auto calls = fake->Calls(path);
    if (calls.empty()) throw std::runtime_error("no call on " + path);
    return calls.back();
  }
};

}  // namespace tests::platform
