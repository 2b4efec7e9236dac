/*
 * Gives tests an API client wired through etcd to in-process fakes that record the calls they
 * receive. Core and Services register their fakes first and then build the client on the same etcd
 * connection. FakeRest is a small HTTP server on a loopback socket whose thread stores each
 * request and sends back whatever reply is current. Tests and that thread share the reply and the
 * call list under mu_, and publishing the address in etcd is a separate Register step.
 */
#include "tests/apiclient/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "apiclient/conn/holder.h"
#include "service/config/loader.h"
#include "tests/support/etcd_server.h"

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
  service::config::ResetStore();
  return apiclient::NewClient(etcd, cfg);
}

Core::Core(const support::ServerInfo& server) : etcd(EtcdClient(server)) {
  fake = std::make_unique<support::FakePlatformService>("core");
  ProgramDefaults(*fake);
  fake->Register(*etcd);
  api = NewTestClient(*etcd);
}

// The client goes before the fakes, and etcd outlives both because members are destroyed after
// this body.
Core::~Core() {
  api.reset();
  fake.reset();
}

support::FakeCall Core::Last(const std::string& path) const {
  auto calls = fake->Calls(path);
  if (calls.empty()) throw std::runtime_error("no call on " + path);
  return calls.back();
}

Services::Services(const support::ServerInfo& server) : etcd(EtcdClient(server)) {
  for (const char* name : {"core", "driver", "live", "flow-engine", "algorithm", "data-service", "flow", "report",
                           "warning", "quelt"}) {
    auto fake = std::make_unique<support::FakePlatformService>(name);
    ProgramDefaults(*fake);
    fake->Register(*etcd);
    // Moving the unique_ptr leaves the fake at the same address.
    fakes[name] = std::move(fake);
  }
  api = NewTestClient(*etcd);
}

Services::~Services() {
  api.reset();
  fakes.clear();
}

support::FakePlatformService& Services::Of(const apiclient::op::Operation& row) {
  // The connection that the row picks from api supplies the map key; a name not listed in the
  // constructor makes at() throw.
  return *fakes.at(row.holder(*api)->Name());
}

support::FakeCall Services::Last(const std::string& service, const std::string& path) const {
  auto calls = fakes.at(service)->Calls(path);
  if (calls.empty()) throw std::runtime_error("no call on " + path);
  return calls.back();
}

std::vector<const apiclient::op::Operation*> AllRows() {
  namespace op = apiclient::op;
  std::vector<const op::Operation*> rows;
  for (const auto* list : {&op::CoreRecordOperations(), &op::CoreOtherOperations(), &op::DriverLiveOperations(),
                           &op::BackupOperations(), &op::DataServiceOperations(), &op::FlowOperations(),
                           &op::ReportOperations(), &op::ProjectOperations(), &op::WarningOperations()}) {
    rows.insert(rows.end(), list->begin(), list->end());
  }
  return rows;
}

// An empty result means fn returned normally or threw with an empty message; exceptions not
// derived from std::exception pass through.
std::string Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const support::ServerInfo& OwnEtcd() {
  static support::EtcdServer server;
  // The comma expression runs Start once, on the first call; if it throws, the next call tries
  // again.
  static const bool started = (server.Start(), true);
  (void)started;
  return server.Info();
}

std::unique_ptr<service::etcd::Client> EtcdClient(const support::ServerInfo& etcd) {
  service::etcd::Config config;
  config.Endpoints = {"http://" + etcd.Address()};
  return service::etcd::NewConn(config);
}

std::string HttpCall::Header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : Headers) {
    // Names match regardless of case and the first match wins; a missing header and an empty one
    // both give "".
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

int ListenOnLoopback(int& port, const std::string& who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + ": cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

FakeRest::FakeRest(std::string name) : name_(std::move(name)) {
  // The listener and the default reply must exist before the thread starts, since Serve uses both.
  listener_ = ListenOnLoopback(port_, "fake rest");
  Reply(200, "{}");
  thread_ = std::thread([this] { Serve(); });
}

FakeRest::~FakeRest() {
  if (registry_) {
    try {
      // Deregistering can throw, and an exception leaving a destructor would end the process.
      registry_->Deregister(service::context::Background(), instance_);
    } catch (const std::exception&) {
    }
    registry_.reset();
  }
  // An idle Serve notices the flag within its 50 ms poll; the listener is closed only after the
  // join, so the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void FakeRest::Reply(int status, const std::string& body, const std::string& content_type) {
  std::lock_guard lock(mu_);
  reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<HttpCall> FakeRest::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRest::Register(service::etcd::Client& client, std::map<std::string, std::string> metadata,
                        const std::string& query) {
  instance_.ID = name_ + "-rest-" + std::to_string(port_);
  instance_.Name = name_;
  instance_.Metadata = std::move(metadata);
  // The query is appended unchanged, so it must bring its own "?".
  instance_.Endpoints = {"http://127.0.0.1:" + std::to_string(port_) + query};
  registry_ = std::make_unique<service::etcd::Registry>(client);
  registry_->Register(service::context::Background(), instance_);
}

void FakeRest::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string in;
    char buf[4096];
    // A read may return only part of the headers, so reading goes on until the blank line or end
    // of input; a body is not waited for.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    HttpCall call;
    std::size_t pos = in.find("\r\n");
    call.RequestLine = in.substr(0, pos);
    while (pos != std::string::npos) {
      // pos marks the line break before the header. For "GET / HTTP/1.1" followed by "A: b", pos
      // is 14 and next is 20, so the line is the 4 characters from 16.
      const std::size_t next = in.find("\r\n", pos + 2);
      const std::string line = in.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (line.empty()) break;
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        call.Headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next;
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      // Recording precedes the reply, so a client that has its answer will find the call in
      // Calls().
      calls_.push_back(std::move(call));
      reply = reply_;
    }
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(reply.size())) {
      const ssize_t n = ::write(fd, reply.data() + off, reply.size() - static_cast<std::size_t>(off));
      if (n <= 0) break;
      off += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Draining until the client closes matters because closing a socket with unread input can
    // reset the connection and lose the reply.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace tests::platform
