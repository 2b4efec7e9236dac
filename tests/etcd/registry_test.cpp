// The service registry against a real etcd, read back with etcdctl as the
// other platform services' operators would: the record, its lease, its
// return after the lease is lost, and its removal.
#include "service/etcd/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/etcd/client.h"
#include "tests/etcd/etcdctl.h"
#include "tests/support/require.h"

namespace {

namespace etcd = service::etcd;
namespace support = tests::support;
using service::context::Background;

// Runs etcd::Registry against a live server and checks each effect from the outside, through a
// plain client or through etcdctl. The tests register an instance, then disturb it by revoking its
// lease, deleting its key or adding neighbours, and wait for the registry to react. Those
// reactions come at their own pace, so tests wait on a condition or poll, with this limit as the
// upper bound. Connect has to run before anything uses the client or Ctl.
constexpr auto kWait = std::chrono::seconds(30);

// etcdctl takes lease ids in bare hexadecimal, so 255 becomes "ff". The cast gives %llx the
// unsigned type it expects; 16 digits and the terminator fit easily into 32 bytes.
std::string Hex(std::int64_t lease) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(lease));
  return text;
}

// The process id in the name separates runs that share a server. The metadata lists "zone" before
// "env" and holds angle brackets, which makes key order and escaping visible in the stored record.
etcd::ServiceInstance Instance(const std::string& test) {
  etcd::ServiceInstance instance;
  instance.ID = "id-" + test;
  instance.Name = "vesprin-test-" + std::to_string(getpid());
  instance.Version = "v1";
  instance.Metadata = {{"zone", "a"}, {"env", "<test>"}};
  instance.Endpoints = {"http://10.0.0.1:8080", "grpc://10.0.0.1:9000"};
  return instance;
}

class RegistryTest : public ::testing::Test {
 protected:
  void Connect(const support::ServerInfo& server) {
    endpoint_ = "http://" + server.Address();
    etcd::Config config;
    config.Endpoints = {endpoint_};
    config.DialTimeout = 5;
    client_ = etcd::New(config);
  }

  tests::etcd::CommandResult Ctl(const std::vector<std::string>& args) {
    return tests::etcd::Etcdctl(endpoint_, args);
  }

  std::string endpoint_;
  // Registries are built on a reference to this client. Tests hold them as locals, so they are
  // destroyed before the fixture and its client.
  std::unique_ptr<etcd::Client> client_;
};

TEST_F(RegistryTest, RecordIsReadableAndDeregisterDeletesIt) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  if (!tests::etcd::HaveEtcdctl()) VESPRIN_SKIP_OR_FAIL("etcdctl is not installed");
  Connect(server);
  etcd::Registry registry(*client_);
  const etcd::ServiceInstance instance = Instance("record");
  const std::string key = "/microservices/" + instance.Name + "/" + instance.ID;
  EXPECT_EQ(registry.Key(instance), key);
  registry.Register(Background(), instance);

  // etcdctl ends the printed value with a newline, which is why the expected text below has one
  // after the closing brace.
  const auto got = Ctl({"get", key, "--print-value-only"});
  ASSERT_EQ(got.code, 0) << got.output;
  // Members in declared order, map keys ascending, HTML characters escaped.
  EXPECT_EQ(got.output, "{\"id\":\"id-record\",\"name\":\"" + instance.Name +
                            "\",\"version\":\"v1\",\"metadata\":{\"env\":\"\\u003ctest\\u003e\",\"zone\":\"a\"},"
                            "\"endpoints\":[\"http://10.0.0.1:8080\",\"grpc://10.0.0.1:9000\"]}\n");

  const std::int64_t lease = client_->Get(Background(), key).Kvs.at(0).Lease;
  ASSERT_NE(lease, 0) << "the record is bound to a lease";
  const auto ttl = Ctl({"lease", "timetolive", Hex(lease)});
  ASSERT_EQ(ttl.code, 0) << ttl.output;
  // The registry was built without options, so 15 seconds is its default TTL.
  EXPECT_NE(ttl.output.find("granted with TTL(15s)"), std::string::npos) << ttl.output;

  registry.Deregister(Background(), instance);
  const auto gone = Ctl({"get", key, "--print-value-only"});
  // etcdctl also exits with 0 when a key does not exist, so only the empty output shows that the
  // record is gone.
  ASSERT_EQ(gone.code, 0) << gone.output;
  EXPECT_EQ(gone.output, "");
}

TEST_F(RegistryTest, RegistersAgainWhenTheLeaseIsLost) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  if (!tests::etcd::HaveEtcdctl()) VESPRIN_SKIP_OR_FAIL("etcdctl is not installed");
  Connect(server);
  etcd::RegistryOptions options;
  // Both times are far below kWait, which leaves the record ample time to come back.
  options.TTL = 2;
  options.RetryMin = std::chrono::milliseconds(100);
  etcd::Registry registry(*client_, options);
  const etcd::ServiceInstance instance = Instance("again");
  const std::string key = registry.Key(instance);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<etcd::Event> events;
  // Starting one past the revision just read leaves no gap and brings no older events: if the read
  // saw revision 41, the watch begins at 42 and the registration is its first event.
  const std::int64_t from = client_->Get(Background(), key).Revision + 1;
  // The callback shares events with the test body, hence the lock. The mutex, condition variable
  // and vector are declared before the watch and so outlive it.
  auto watch = client_->Watch(key, from, [&](const std::vector<etcd::Event>& batch) {
    std::lock_guard lock(mu);
    events.insert(events.end(), batch.begin(), batch.end());
    cv.notify_all();
  });
  // The predicate is checked before sleeping, so events that arrived earlier count as well.
  // Returns false when fewer than n have come within kWait.
  const auto wait_events = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return events.size() >= n; });
  };

  registry.Register(Background(), instance);
  ASSERT_TRUE(wait_events(1));
  const etcd::KeyValue first = client_->Get(Background(), key).Kvs.at(0);

  // Revoking the lease deletes the record; the registry writes it again.
  const auto revoked = Ctl({"lease", "revoke", Hex(first.Lease)});
  ASSERT_EQ(revoked.code, 0) << revoked.output;
  // Three events in total: the first Put, the Delete caused by the revocation, and the Put that
  // restores the record.
  ASSERT_TRUE(wait_events(3)) << "the record did not come back after its lease was revoked";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[1].Type, etcd::EventType::Delete);
    EXPECT_EQ(events[2].Type, etcd::EventType::Put);
  }
  const etcd::KeyValue again = client_->Get(Background(), key).Kvs.at(0);
  EXPECT_EQ(again.Value, first.Value);
  EXPECT_NE(again.Lease, first.Lease) << "written under a new lease";
  // A positive remaining time shows that the new lease is alive, not merely that its id differs.
  EXPECT_GT(client_->KeepAliveOnce(Background(), again.Lease), 0);

  registry.Deregister(Background(), instance);
  EXPECT_TRUE(client_->Get(Background(), key).Kvs.empty());
}

TEST_F(RegistryTest, RegistersAgainWhenTheRecordIsRemoved) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  if (!tests::etcd::HaveEtcdctl()) VESPRIN_SKIP_OR_FAIL("etcdctl is not installed");
  Connect(server);
  etcd::RegistryOptions options;
  options.RetryMin = std::chrono::milliseconds(100);
  etcd::Registry registry(*client_, options);
  const etcd::ServiceInstance instance = Instance("removed");
  const std::string key = registry.Key(instance);
  registry.Register(Background(), instance);
  const etcd::KeyValue first = client_->Get(Background(), key).Kvs.at(0);

  const auto removed = Ctl({"del", key});
  ASSERT_EQ(removed.code, 0) << removed.output;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::vector<etcd::KeyValue> kvs;
  // The delete has finished by now, so a non-empty answer can only be the rewritten record. If the
  // registry was faster than the first read, the loop ends at once.
  while ((kvs = client_->Get(Background(), key).Kvs).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record did not come back after it was removed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kvs.at(0).Value, first.Value);
  EXPECT_NE(kvs.at(0).Lease, first.Lease);
  // The old lease is let go, not left to keep nothing alive.
  EXPECT_LE(client_->KeepAliveOnce(Background(), first.Lease), 0);

  registry.Deregister(Background(), instance);
  EXPECT_TRUE(client_->Get(Background(), key).Kvs.empty());
}

}  // namespace

namespace {

// Discovery reads what registration writes, follows changes, and leaves out
// records that do not decode.
TEST_F(RegistryTest, DiscoveryListsAndFollowsTheInstancesOfAName) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  Connect(server);
  etcd::Registry registry(*client_);
  etcd::ServiceInstance a = Instance("a");
  a.Name += "-discovery";
  // Copied after the name was extended, so both instances belong to one service and differ only in
  // their ID.
  etcd::ServiceInstance b = a;
  b.ID = "id-b";
  registry.Register(Background(), a);
  // Lies among the service's own keys, yet none of the lists expected below mentions it.
  client_->Put(Background(), "/microservices/" + a.Name + "/broken", "not json");
  // Another name that begins with this one is not this service.
  etcd::ServiceInstance other = a;
  // With the "x" appended, this key still begins with the text of the first service's name. It
  // would show up in the lists if the lookup did not end the name with a slash.
  other.Name += "x";
  registry.Register(Background(), other);

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> seen;
  auto watch = registry.Watch(Background(), a.Name, [&](const std::vector<etcd::ServiceInstance>& list) {
    std::vector<std::string> ids;
    for (const auto& i : list) ids.push_back(i.ID);
    std::lock_guard lock(mu);
    seen.push_back(ids);
    changed.notify_all();
  });
  // Compares only the newest list, so intermediate ones do no harm. Order matters: "id-a" is
  // expected before "id-b".
  auto await = [&](const std::vector<std::string>& want) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return !seen.empty() && seen.back() == want; });
  };
  EXPECT_TRUE(await({"id-a"})) << "the list at once";
  const auto listed = registry.GetService(Background(), a.Name);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Endpoints, a.Endpoints);

  registry.Register(Background(), b);
  EXPECT_TRUE(await({"id-a", "id-b"})) << "a joining instance";
  registry.Deregister(Background(), a);
  EXPECT_TRUE(await({"id-b"})) << "a leaving instance";
  // The watch goes before the clean-up, and before the locals its callback refers to.
  watch.reset();
  registry.Deregister(Background(), b);
  registry.Deregister(Background(), other);
  // This key was written past the registry, so no Deregister call removes it.
  client_->Delete(Background(), "/microservices/" + a.Name + "/broken");
}

}  // namespace
