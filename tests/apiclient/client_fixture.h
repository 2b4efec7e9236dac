// What the typed client's tests share: the fakes' default answers and a
// client on the test's etcd with the settings both suites use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "tests/support/fake_platform.h"

namespace tests::platform {

inline constexpr const char* kGetToken = "/core.AppService/GetToken";

// A successful reply with the result and the count.
api::Response Ok(const std::string& result, std::int64_t count = 0);

// Every path answers {"ok":true} with the count 3; on the core service the
// token call hands out the service token "svc".
void ProgramDefaults(support::FakePlatformService& fake);

// A client of the project "p0" with no configuration document, over a
// fresh process-wide store.
std::unique_ptr<apiclient::Client> NewTestClient(service::etcd::Client& etcd);

}  // namespace tests::platform
