// The etcd client against real etcd servers: connection failures and their
// texts, keys and prefixes, endpoint order, leases, watches that survive a
// restart of the server, and log-in with a token the server may forget.
#include "service/etcd/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "tests/etcd/etcdctl.h"
#include "tests/support/etcd_server.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace {

namespace etcd = service::etcd;
namespace support = tests::support;
using service::context::Background;

// An upper bound, not a pause: the waits below return as soon as their condition holds, so a
// generous value costs time just when something is wrong.
constexpr auto kWait = std::chrono::seconds(20);

std::string Endpoint(const support::ServerInfo& info) { return "http://" + info.Address(); }

etcd::Config ConfigFor(std::vector<std::string> endpoints) {
  etcd::Config config;
  config.Endpoints = std::move(endpoints);
  config.DialTimeout = 5;
  return config;
}

// Unique per process: test binaries share the server.
std::string Prefix(const std::string& test) {
  // The slash at the end matters for prefix reads and deletes: without it, a test called "watch"
  // would also cover the keys of one called "watch2".
  return "/vesprin-test/etcd-client/" + std::to_string(getpid()) + "/" + test + "/";
}

// Collects what background threads report; waits are bounded.
class Recorder {
 public:
  // The lock is released before the notification, so the woken thread does not at once block on a
  // mutex that is still held.
  void Add(const std::vector<etcd::Event>& events) {
    {
      std::lock_guard lock(mu_);
      events_.insert(events_.end(), events.begin(), events.end());
    }
    cv_.notify_all();
  }
  void Flag() {
    {
      std::lock_guard lock(mu_);
      flagged_ = true;
    }
    cv_.notify_all();
  }
  // The condition is tested under the lock before sleeping, so events that arrived earlier count
  // too. At least n is enough because one batch may bring several. Returns false when the time
  // runs out.
  bool WaitEvents(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; });
  }
  bool WaitFlag() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return flagged_; });
  }
  // "PUT key=value" / "DELETE key", in arrival order.
  std::vector<std::string> Seen(const std::string& prefix) {
    // A watch may still be adding events from its own thread, so the list is read under the lock
    // and a copy is returned.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const etcd::Event& e : events_) {
      // Keys are expected to start with the prefix. The cut goes by length alone, so a key from
      // elsewhere would show up as a wrong name, and one shorter than the prefix throws.
      const std::string key = e.Kv.Key.substr(prefix.size());
      out.push_back(e.Type == etcd::EventType::Put ? "PUT " + key + "=" + e.Kv.Value : "DELETE " + key);
    }
    return out;
  }

 private:
  // Guards events_ and flagged_, which are written by callbacks and read by the test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<etcd::Event> events_;
  // Once set it stays set, so a loss reported before WaitFlag is called is not missed.
  bool flagged_ = false;
};

TEST(EtcdNewConn, FailsWithTheCause) {
  // A port that was free a moment ago stands in for a server that is down.
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::FreePort());
  struct Case {
    const char* name;
    etcd::Config config;
    std::string cause;
  };
  etcd::Config unreachable = ConfigFor({closed});
  // This case has to run into its timeout, so a short one keeps the test quick.
  unreachable.DialTimeout = 1;
  const std::vector<Case> cases{
      {"no endpoints", ConfigFor({}), "etcdclient: no available endpoints"},
      {"unreachable", unreachable, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      etcd::NewConn(c.config);
      // Reached just when NewConn returns. ADD_FAILURE records the failure without throwing, so
      // the handler below does not see it.
      ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "创建etcd客户端错误: " + c.cause);
      // The message carries the cause as text, and Unwrap shows that it is also kept as an
      // exception of its own. The pointer is used inside the handler, while e is alive.
      const std::exception* cause = service::errors::Unwrap(e);
      ASSERT_NE(cause, nullptr) << "the cause is kept";
      EXPECT_EQ(std::string(cause->what()), c.cause);
    }
  }
}

TEST(EtcdClient, KeysAndPrefixes) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  auto client = etcd::New(ConfigFor({Endpoint(server)}));
  const std::string prefix = Prefix("keys");
  // The length is given because construction from a C string would stop at the zero byte and keep
  // just "v". The three bytes show that values are binary and neither cut at zero nor required to
  // be UTF-8.
  const std::string bytes("v\0\xff", 3);

  // "b" is written before "a" so that the sorted order expected from GetPrefix differs from the
  // order of writing.
  const std::int64_t rev = client->Put(Background(), prefix + "b", bytes);
  client->Put(Background(), prefix + "a", "1");
  client->Put(Background(), prefix + "c", "3");
  // Just past the prefix: "/...keys0" sorts after "/...keys/": not under it.
  const std::string outside = prefix.substr(0, prefix.size() - 1) + "0";
  client->Put(Background(), outside, "kept");

  etcd::GetResponse one = client->Get(Background(), prefix + "b");
  ASSERT_EQ(one.Kvs.size(), 1u);
  EXPECT_EQ(one.Kvs[0].Value, bytes);
  EXPECT_EQ(one.Kvs[0].ModRevision, rev);
  // etcd starts a key's version at 1 when the key is created, so this relies on the prefix being
  // unused before the test.
  EXPECT_EQ(one.Kvs[0].Version, 1);
  // The response carries the revision of the whole store, which later writes, including those of
  // other test binaries, move past rev.
  EXPECT_GE(one.Revision, rev);
  EXPECT_TRUE(client->Get(Background(), prefix + "missing").Kvs.empty());
  EXPECT_TRUE(client->Get(Background(), prefix).Kvs.empty()) << "a key alone is not a prefix";

  etcd::GetResponse all = client->GetPrefix(Background(), prefix);
  std::vector<std::string> keys;
  for (const auto& kv : all.Kvs) keys.push_back(kv.Key.substr(prefix.size()));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  // The counts follow from the three keys: deleting "a" removes one, repeating it removes none,
  // and the prefix then covers "b" and "c", which makes two.
  EXPECT_EQ(client->Delete(Background(), prefix + "a"), 1);
  EXPECT_EQ(client->Delete(Background(), prefix + "a"), 0);
  EXPECT_EQ(client->DeletePrefix(Background(), prefix), 2);
  EXPECT_TRUE(client->GetPrefix(Background(), prefix).Kvs.empty());
  EXPECT_EQ(client->Get(Background(), outside).Kvs.size(), 1u);
  // Outside the prefix, so DeletePrefix left it and it needs its own removal from the shared
  // server.
  EXPECT_EQ(client->Delete(Background(), outside), 1);

  // A cancelled context fails before the call; a closed client fails too.
  auto [cancelled, cancel] = Background().WithCancel();
  cancel();
  EXPECT_THROW(client->Get(cancelled, prefix), std::runtime_error);
  client->Close();
  EXPECT_THROW(client->Get(Background(), prefix), std::runtime_error);
}

TEST(EtcdClient, TriesEndpointsInOrder) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::FreePort());
  // With the closed endpoint first, the client must get past a refused connection; with it second,
  // the first endpoint should do. Both orders have to give a working client.
  for (const auto& endpoints : {std::vector<std::string>{closed, Endpoint(server)},
                                std::vector<std::string>{Endpoint(server), closed}}) {
    auto client = etcd::NewConn(ConfigFor(endpoints));
    const std::string key = Prefix("order") + "k";
    client->Put(Background(), key, "v");
    EXPECT_EQ(client->Get(Background(), key).Kvs.size(), 1u);
    // Both passes use the same key, so it is removed before the next one writes it.
    client->Delete(Background(), key);
  }
}

TEST(EtcdClient, SyncTakesTheMembersClientURLs) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::FreePort());
  auto client = etcd::NewConn(ConfigFor({closed, Endpoint(server)}));
  // Before Sync the list is just what was configured, unreachable entry included.
  EXPECT_EQ(client->Endpoints(), (std::vector<std::string>{closed, Endpoint(server)}));
  client->Sync(Background());
  // The member list replaces the configured one, so the closed address is gone. This holds as long
  // as the server advertises the same URL text that Endpoint builds.
  EXPECT_EQ(client->Endpoints(), std::vector<std::string>{Endpoint(server)});
  EXPECT_TRUE(client->Get(Background(), Prefix("sync")).Kvs.empty());
}

TEST(EtcdClient, LeaseKeepAliveReportsLoss) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  auto client = etcd::New(ConfigFor({Endpoint(server)}));
  const std::string key = Prefix("lease") + "leased";
  // The lease lives for three seconds unless renewed, which is long enough for the calls up to the
  // keep-alive.
  const std::int64_t lease = client->Grant(Background(), 3);
  ASSERT_NE(lease, 0);
  client->Put(Background(), key, "alive", lease);
  // Using at(0) turns an empty answer into an exception that fails the test, where plain indexing
  // would be undefined behaviour.
  EXPECT_EQ(client->Get(Background(), key).Kvs.at(0).Lease, lease);
  EXPECT_GT(client->KeepAliveOnce(Background(), lease), 0);

  // Declared before the keep-alive, so it is destroyed after it: the callback holds a reference to
  // it and may run on another thread.
  Recorder lost;
  auto keep = client->KeepAlive(lease, 3, [&] { lost.Flag(); });
  EXPECT_FALSE(keep->Lost());
  // Revoking ends the lease at once, so the test need not wait for it to expire.
  client->Revoke(Background(), lease);
  EXPECT_TRUE(client->Get(Background(), key).Kvs.empty()) << "revoking deletes the lease's keys";
  ASSERT_TRUE(lost.WaitFlag()) << "the keep-alive did not report the revoked lease";
  EXPECT_TRUE(keep->Lost());
  // A lease that is gone has no time left to live, so the answer is zero or less and not an
  // exception.
  EXPECT_LE(client->KeepAliveOnce(Background(), lease), 0);
}

TEST(EtcdClient, WatchDeliversChangesInOrder) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  auto client = etcd::New(ConfigFor({Endpoint(server)}));
  const std::string prefix = Prefix("watch");
  // From the next revision, so that no change can slip in before the watch.
  const std::int64_t from = client->Get(Background(), prefix).Revision + 1;
  Recorder seen;
  // The callback refers to seen, which is declared first and therefore outlives the watch.
  auto watch = client->Watch(prefix, from, [&](const std::vector<etcd::Event>& events) { seen.Add(events); });
  client->Put(Background(), prefix + "x", "1");
  // Lies outside the watched prefix. Were it delivered, it would take one of the three places
  // awaited below and spoil the list.
  client->Put(Background(), Prefix("elsewhere") + "x", "ignored");
  client->Put(Background(), prefix + "y", "2");
  client->Delete(Background(), prefix + "x");
  ASSERT_TRUE(seen.WaitEvents(3)) << "events so far: " << seen.Seen(prefix).size();
  // The changes touch two keys and still have to arrive in the order of writing, with the deletion
  // of x last.
  EXPECT_EQ(seen.Seen(prefix), (std::vector<std::string>{"PUT x=1", "PUT y=2", "DELETE x"}));
  // Ends the watch before the clean-up, so the deletions that follow are not reported to it.
  watch.reset();
  client->DeletePrefix(Background(), prefix);
  client->DeletePrefix(Background(), Prefix("elsewhere"));
}

// A server of the test's own on a fixed port with data kept across restarts.
class RestartableEtcd {
 public:
  RestartableEtcd()
      : dir_(std::filesystem::temp_directory_path() / ("vesprin-etcd-" + std::to_string(getpid()) + "-" +
                                                        std::to_string(++serial_))) {
    // Directory and port are chosen once, here, so a later Start after Stop brings back the same
    // data at the same address. Both are needed for a client to carry on where it was.
    support::ServerOptions options;
    options.data_dir = dir_;
    options.port = support::FreePort();
    server_ = std::make_unique<support::EtcdServer>(options);
  }
  ~RestartableEtcd() {
    // The server has to stop before its directory is removed, as it still has files open there.
    // The error_code form of remove_all reports file system errors without throwing, which matters
    // in a destructor.
    server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Empty when started, else why not.
  std::string Start() {
    // Returning the reason as text lets the caller choose: a first start that fails goes to the
    // skip-or-fail macro, a failed restart is a test failure.
    try {
      server_->Start();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  void Stop() { server_->Stop(); }
  std::string Endpoint() const { return server_->Endpoint(); }

 private:
  // Counts the servers of this process, so that two in one test get different directories even
  // though the process id is the same.
  static inline int serial_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<support::EtcdServer> server_;
};

TEST(EtcdClient, WatchResumesAfterTheServerRestarts) {
  // The shared server cannot be stopped under other tests, so this one brings its own. It is
  // declared first and so outlives the client and the watch.
  RestartableEtcd server;
  if (const std::string why = server.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL("etcd: " + why);
  auto client = etcd::New(ConfigFor({server.Endpoint()}));
  const std::string prefix = "/resume/";
  Recorder seen;
  // Revision 1 covers the whole history of a fresh store, so a resume that went back to the
  // starting revision would deliver "before" a second time.
  auto watch = client->Watch(prefix, 1, [&](const std::vector<etcd::Event>& events) { seen.Add(events); });
  client->Put(Background(), prefix + "before", "1");
  // Waiting here makes sure the first event was delivered before the stream breaks; otherwise a
  // later arrival would say nothing about resuming.
  ASSERT_TRUE(seen.WaitEvents(1));

  server.Stop();
  ASSERT_EQ(server.Start(), "");
  // Written before the watch is back on the stream: it must still arrive,
  // and what was delivered before must not come again.
  client->Put(Background(), prefix + "after", "2");
  // Counts events without looking at them, so a repeated "before" would also satisfy it. The
  // comparison of the full list at the end tells the two apart.
  ASSERT_TRUE(seen.WaitEvents(2)) << "the watch did not resume";
  // Shows that the resumed stream goes on delivering, and gives a duplicate one more chance to
  // appear before the list is compared.
  client->Put(Background(), prefix + "later", "3");
  ASSERT_TRUE(seen.WaitEvents(3));
  EXPECT_EQ(seen.Seen(prefix), (std::vector<std::string>{"PUT before=1", "PUT after=2", "PUT later=3"}));
}

TEST(EtcdClient, MovesToTheNextEndpointWhenOneStops) {
  RestartableEtcd first;
  RestartableEtcd second;
  for (RestartableEtcd* server : {&first, &second}) {
    if (const std::string why = server->Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL("etcd: " + why);
  }
  auto client = etcd::New(ConfigFor({first.Endpoint(), second.Endpoint()}));
  client->Put(Background(), "/failover/k", "on-first");
  // The client has been talking to this server, so the next call finds its connection broken and
  // has to move on by itself.
  first.Stop();
  // Two separate servers: the second one never saw the first write.
  EXPECT_TRUE(client->Get(Background(), "/failover/k").Kvs.empty());
  // Writing and reading back shows that the client stays on the second server for further calls,
  // not just for the one that failed over.
  client->Put(Background(), "/failover/k", "on-second");
  EXPECT_EQ(client->Get(Background(), "/failover/k").Kvs.at(0).Value, "on-second");
}

TEST(EtcdClient, LogsInAndAgainAfterTheServerForgetsTheToken) {
  // The user and the authentication switch are set up through the command-line tool, so the test
  // cannot run without it.
  if (!tests::etcd::HaveEtcdctl()) VESPRIN_SKIP_OR_FAIL("etcdctl is not installed");
  RestartableEtcd server;
  if (const std::string why = server.Start(); !why.empty()) VESPRIN_SKIP_OR_FAIL("etcd: " + why);
  // The order matters: etcd refuses to enable authentication before a root user exists.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"user", "add", "root:secret-pw"}, std::vector<std::string>{"auth", "enable"}}) {
    const auto result = tests::etcd::Etcdctl(server.Endpoint(), args);
    ASSERT_EQ(result.code, 0) << result.output;
  }

  etcd::Config config = ConfigFor({server.Endpoint()});
  config.Username = "root";
  config.Password = "wrong";
  // The password is tried while connecting, so the error comes from NewConn and not from the first
  // key request.
  try {
    etcd::NewConn(config);
    ADD_FAILURE() << "logged in with a wrong password";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "创建etcd客户端错误: etcdserver: authentication failed, invalid user ID or password");
  }

  config.Password = "secret-pw";
  auto client = etcd::NewConn(config);
  client->Put(Background(), "/auth/k", "1");
  Recorder seen;
  // Starting one past the current revision leaves the first write out, so the write after the
  // restart is the one event expected.
  auto watch = client->Watch("/auth/", client->Get(Background(), "/auth/k").Revision + 1,
                             [&](const std::vector<etcd::Event>& events) { seen.Add(events); });

  // Tokens live in the server's memory: after a restart ours is refused.
  server.Stop();
  ASSERT_EQ(server.Start(), "");
  // The restart leaves users and keys on disk but drops the token, so this call succeeds just if
  // the client logs in again by itself.
  client->Put(Background(), "/auth/k", "2");
  EXPECT_EQ(client->Get(Background(), "/auth/k").Kvs.at(0).Value, "2");
  // The watch has a stream of its own to reopen, so a put that works does not yet prove that the
  // watch recovered.
  ASSERT_TRUE(seen.WaitEvents(1)) << "the watch did not log in again";
  EXPECT_EQ(seen.Seen("/auth/"), std::vector<std::string>{"PUT k=2"});

  etcd::Config anonymous = ConfigFor({server.Endpoint()});
  // Connecting without a user name goes through even with authentication on; the refusal comes
  // with the first key request. An exception here would fail the test.
  auto stranger = etcd::NewConn(anonymous);
  EXPECT_THROW(stranger->Get(Background(), "/auth/k"), std::runtime_error);
}

}  // namespace
