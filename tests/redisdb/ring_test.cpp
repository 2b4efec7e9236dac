// The rate limiters' ring over two real servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/redisdb/helpers.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace redisdb_test {
namespace {

using namespace std::chrono_literals;
using service::context::Background;

// NewRing is also called with this test-local type, so it has to read the settings by these member
// names; renaming one breaks the build.
struct Limiter {
  bool Enable = false;
  std::int64_t Count = 0;
  std::int64_t RedisDB = 0;
};

// The text of the error `call` throws: a missing key (Nil) is not the
// failure these cases mean, so it fails the test.
template <class F>
std::string FailureOf(F&& call) {
  // The Nil handler stands before the wider std::runtime_error one, so a missing key can't pass
  // for a server failure. The recorded failures don't stop the test: the caller still gets a
  // string to compare.
  try {
    call();
  } catch (const redisdb::Nil&) {
    ADD_FAILURE() << "a missing key, not a failure of the servers";
    return "redis: nil";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(RingTest, DisabledGivesNoRing) {
  EXPECT_EQ(redisdb::NewRing(Limiter{false, 5, 1}, Section("", {"127.0.0.1:1"})), nullptr);
  // Enabled, it is built without asking the servers.
  auto ring = redisdb::NewRing(Limiter{true, 5, 1}, Section("", {"127.0.0.1:1", "127.0.0.1:2"}));
  ASSERT_NE(ring, nullptr);
  // Shards are named by their position in the address list, counted from "0".
  EXPECT_EQ(ring->Shards(), (std::vector<std::string>{"0", "1"}));
  // Neither port has a listener, so the expected text is the same whichever shard "k" belongs to.
  const std::string unreachable = FailureOf([&] { ring->Get(Background(), "k"); });
  EXPECT_NE(unreachable.find("connect: connection refused"), std::string::npos) << unreachable;
  EXPECT_EQ(FailureOf([] { redisdb::NewRing(true, 0, Section("", {}))->Get(Background(), "k"); }),
            "redis: all ring shards are down");
}

TEST(RingTest, KeysLiveOnTheirShardInTheRingsDatabase) {
  VESPRIN_REQUIRE_SERVER(shared, support::Redis);
  auto second = support::MakeServer("redis");
  try {
    second->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const auto& ctx = Background();
  // The order matters: the first address becomes shard "0" and the second shard "1", which the
  // index arithmetic below relies on.
  std::vector<std::string> addrs{shared.Address(), second->Info().Address()};
  auto ring = redisdb::NewRing(true, 3, Section("", addrs));
  // One ring per server, to look at each shard alone.
  std::vector<std::unique_ptr<redisdb::Ring>> alone;
  // A ring with one address has only one place to put a key, so alone[i] reads server i directly.
  // It must use the same database, 3, to see the keys.
  for (const auto& addr : addrs) alone.push_back(redisdb::NewRing(true, 3, Section("", {addr})));
  auto db0 = redisdb::NewRedisDB(Section("", {addrs[0]}));

  std::map<std::string, int> per_shard;
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(Unique("project") + ":rate");
  for (const auto& key : keys) {
    ring->Set(ctx, key, "n", 1h);
    std::string shard = ring->ShardFor(key);
    ++per_shard[shard];
    // Turns the shard's name into an index of `alone`; with two shards, 1 - home is the other one.
    // Reading both shows that the key was written to its own shard and nowhere else.
    size_t home = shard == "0" ? 0 : 1;
    EXPECT_EQ(alone[home]->Get(ctx, key), "n") << key;
    EXPECT_THROW(alone[1 - home]->Get(ctx, key), redisdb::Nil) << key;
    EXPECT_EQ(ring->Get(ctx, key), "n");
  }
  // With an even spread, twenty keys would all share a shard in 2 of 2^20 runs, about one in half
  // a million.
  EXPECT_EQ(per_shard.size(), 2u) << "twenty keys all on one shard";
  EXPECT_THROW(db0->Get(ctx, keys[0]), redisdb::Nil) << "the ring uses its own database";

  // Scripts: loaded on every shard; Run falls back to EVAL on a shard that lost them.
  const redisdb::Script script("return redis.call('incrby', KEYS[1], ARGV[1])");
  std::string counter = Unique("gcra");
  EXPECT_EQ(ring->ScriptLoad(ctx, script.Src()), script.Hash());
  EXPECT_EQ(ring->ScriptExists(ctx, {script.Hash()}), std::vector<bool>{true});
  // INCRBY counts a missing key as 0, so the counter goes 0 + 2 = 2 here, then 2 + 3 = 5 through
  // Run and 5 + 1 = 6 through Eval. A script run twice would show in these sums.
  EXPECT_EQ(ring->EvalSha(ctx, script.Hash(), {counter}, {"2"}).integer, 2);
  // Flushing through the single rings empties the script caches without the big ring taking part,
  // so Run must find out from the server's answer.
  for (auto& one : alone) one->Do(ctx, {"SCRIPT", "FLUSH"});
  EXPECT_EQ(ring->ScriptExists(ctx, {script.Hash()}), std::vector<bool>{false});
  EXPECT_EQ(ring->Run(ctx, script, {counter}, {"3"}).integer, 5);
  EXPECT_EQ(ring->Eval(ctx, script.Src(), {counter}, {"1"}).integer, 6);
  keys.push_back(counter);
  // Twenty keys and the counter make 21. They are spread over both servers, so the ring has to add
  // up the shards' counts.
  EXPECT_EQ(ring->Del(ctx, keys), 21);
}

// Waits, bounded, until `ring` puts `key` on `shard`: the ring's heartbeat
// thread decides, and it has no event to wait on.
bool WaitForShard(redisdb::Ring& ring, const std::string& key, const std::string& shard) {
  // ShardFor throws when no shard is left, so call this only while at least one server is up.
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    if (ring.ShardFor(key) == shard) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RingTest, ADownShardIsLeftOutUntilItAnswers) {
  support::ServerOptions options;
  // The port is fixed so that the restarted server comes back at the address the ring was built
  // with.
  options.port = support::FreePort();
  auto first = support::MakeServer("redis");
  auto second = support::MakeServer("redis", options);
  try {
    first->Start();
    second->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const auto& ctx = Background();
  auto ring = redisdb::NewRing(true, 0, Section("", {first->Info().Address(), second->Info().Address()}));
  std::string key;
  // The search is done in the loop's condition: it tries project0:rate, project1:rate and so on
  // until a key falls on shard "1", the server that is stopped below.
  for (int i = 0; ring->ShardFor(key = "project" + std::to_string(i) + ":rate") != "1"; ++i) {
  }
  ring->Set(ctx, key, "on 1", 0s);
  ASSERT_TRUE(second->Stop());
  const std::string stopped = FailureOf([&] { ring->Get(ctx, key); });
  EXPECT_NE(stopped.find(second->Info().Address()), std::string::npos) << "before the heartbeats notice: " << stopped;
  ASSERT_TRUE(WaitForShard(*ring, key, "0")) << "the stopped shard was never left out";
  EXPECT_THROW(ring->Get(ctx, key), redisdb::Nil) << "the key is counted afresh on the live shard";
  // The load must succeed with one server down.
  EXPECT_EQ(ring->ScriptLoad(ctx, "return 1"), redisdb::Script("return 1").Hash()) << "live shards only";

  second->Start();
  ASSERT_TRUE(WaitForShard(*ring, key, "1")) << "the restarted shard was never taken back";
  EXPECT_THROW(ring->Get(ctx, key), redisdb::Nil) << "a new, empty server";
  first->Stop();
  second->Stop();
  try {
    // The way out that passes is the exception from ShardFor once both shards are marked down;
    // running out the 15 seconds is the failure.
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      ring->ShardFor("x");
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "shards that are all down were never left out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "redis: all ring shards are down");
  }
}

}  // namespace
}  // namespace redisdb_test
