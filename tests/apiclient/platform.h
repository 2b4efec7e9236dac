// What the platform client's tests share: an etcd of the test binary's own
// (the holders' discovery names are fixed, so binaries running side by side
// must not see each other's fakes), a client on it, a platform client over a
// fake core service, and a small HTTP server standing in for a service's
// REST interface.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"
#include "tests/support/fake_platform.h"
#include "tests/support/server.h"

namespace tests::platform {

// The text of what fn throws; "" when it throws nothing.
std::string Failure(const std::function<void()>& fn);

// Started once per process, stopped at its end.
const support::ServerInfo& OwnEtcd();
std::unique_ptr<service::etcd::Client> EtcdClient(const support::ServerInfo& etcd);

inline constexpr const char* kGetToken = "/core.AppService/GetToken";

// A successful reply with result and count.
api::Response Ok(const std::string& result, std::int64_t count = 0);

// Every path answers {"ok":true} with the count 3; on the core service the
// token call hands out the service token "svc".
void ProgramDefaults(support::FakePlatformService& fake);

// A client of the project "p0" with no configuration document, over a
// fresh process-wide store.
std::unique_ptr<apiclient::Client> NewTestClient(service::etcd::Client& etcd);

// A platform client whose core service is a fake registered in etcd: it
// hands out tokens, and every path without a reply of its own answers
// {"ok":true} with count 3.
struct Core {
  std::unique_ptr<service::etcd::Client> etcd;
  std::unique_ptr<support::FakePlatformService> fake;
  std::unique_ptr<apiclient::Client> api;

  explicit Core(const support::ServerInfo& server);
  ~Core();
  // The last call on path; throws when there is none.
  support::FakeCall Last(const std::string& path) const;
};

// Fakes of every platform service the client's rows reach, registered in
// etcd with the defaults of ProgramDefaults, and a client over them.
struct Services {
  std::unique_ptr<service::etcd::Client> etcd;
  std::map<std::string, std::unique_ptr<support::FakePlatformService>> fakes;
  std::unique_ptr<apiclient::Client> api;

  explicit Services(const support::ServerInfo& server);
  ~Services();
  // The fake that serves row.
  support::FakePlatformService& Of(const apiclient::op::Operation& row);
  support::FakePlatformService& Core() { return *fakes.at("core"); }
  // The last call on path of service; throws when there is none.
  support::FakeCall Last(const std::string& service, const std::string& path) const;
};

// The client's rows of every family but the core table data.
std::vector<const apiclient::op::Operation*> AllRows();

// A socket listening on a free loopback port (set in port); throws
// "<who>: cannot listen".
int ListenOnLoopback(int& port, const std::string& who);

struct HttpCall {
  std::string RequestLine;  // "GET /core/t/schema?query=... HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Header(const std::string& name) const;  // first, any case; "" when absent
};

// Answers every request with the programmed raw reply ("HTTP/1.1 200 OK\r\n..."),
// records the requests, and registers as "<name>" with "http://127.0.0.1:port"
// (followed by query, e.g. "?zone=a", when one is given).
class FakeRest {
 public:
  explicit FakeRest(std::string name);
  ~FakeRest();
  void Reply(int status, const std::string& body, const std::string& content_type = "application/json");
  std::vector<HttpCall> Calls() const;
  void Register(service::etcd::Client& client, std::map<std::string, std::string> metadata = {},
                const std::string& query = "");
  int Port() const { return port_; }

 private:
  void Serve();
  std::string name_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string reply_;
  std::vector<HttpCall> calls_;
  std::unique_ptr<service::etcd::Registry> registry_;
  service::etcd::ServiceInstance instance_;
  std::thread thread_;
};

}  // namespace tests::platform
