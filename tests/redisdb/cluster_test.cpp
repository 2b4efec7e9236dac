// The cluster client: the configured type picks it, it learns the whole
// cluster from one seed, and it follows slots that move (MOVED, ASK).
#include <gtest/gtest.h>

#include <chrono>

#include "tests/redisdb/helpers.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace redisdb_test {
namespace {

using namespace std::chrono_literals;
using service::context::Background;

struct SlotRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string addr;
};

std::vector<SlotRange> Layout(redisdb::Client& client) {
  std::vector<SlotRange> out;
  for (const auto& range : client.Do(Background(), {"CLUSTER", "SLOTS"}).elements) {
    const auto& node = range.elements[2];
    out.push_back({range.elements[0].integer, range.elements[1].integer,
                   node.elements[0].text + ":" + std::to_string(node.elements[1].integer)});
  }
  return out;
}

std::string OwnerOf(const std::vector<SlotRange>& layout, int slot) {
  for (const auto& r : layout) {
    if (slot >= r.from && slot <= r.to) return r.addr;
  }
  return "";
}

TEST(ClusterTest, TypeChoosesTheClient) {
  VESPRIN_REQUIRE_SERVER(cluster, support::RedisCluster);
  std::vector<std::string> keys = KeysOnEveryThird(Unique("type"));
  for (const char* type : {"cluster", "Cluster", "CLUSTER"}) {
    SCOPED_TRACE(type);
    auto client = redisdb::NewRedisDB(Section(type, {cluster.Address()}));
    for (const auto& key : keys) {
      client->Set(Background(), key, type, 1h);
      EXPECT_EQ(client->Get(Background(), key), type);
    }
  }
  // Any other type: one server at the first address; the rest are ignored,
  // and keys of the other masters are refused by the seed.
  int refused = 0;
  for (const char* type : {"", "single", "clusters"}) {
    SCOPED_TRACE(type);
    auto client = redisdb::NewRedisDB(Section(type, {cluster.Address(), "127.0.0.1:1"}));
    for (const auto& key : keys) {
      try {
        EXPECT_EQ(client->Get(Background(), key), "CLUSTER");
      } catch (const redisdb::ServerError& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("MOVED ")) << e.what();
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, 3 * 2) << "two of the three keys live on other masters";
  redisdb::NewRedisDB(Section("cluster", {cluster.Address()}))->Del(Background(), keys);
}

TEST(ClusterTest, UnreachableSeedsAreSkipped) {
  VESPRIN_REQUIRE_SERVER(cluster, support::RedisCluster);
  std::string dead = "127.0.0.1:" + std::to_string(support::FreePort());
  auto client = redisdb::NewRedisDB(Section("cluster", {dead, cluster.Address()}));
  std::string key = Unique("seeds");
  client->Set(Background(), key, "v", 1h);
  EXPECT_EQ(client->Get(Background(), key), "v");
  client->Del(Background(), {key});
}

// Moves one slot from its master to another the way resharding does, and
// checks the client through each step; puts the slot back at the end.
TEST(ClusterTest, FollowsMovedAndAskRedirections) {
  VESPRIN_REQUIRE_SERVER(cluster, support::RedisCluster);
  const auto& ctx = Background();
  auto client = redisdb::NewRedisDB(Section("cluster", {cluster.Address()}));
  std::vector<SlotRange> layout = Layout(*client);
  ASSERT_EQ(layout.size(), 3u);

  std::string tag = Unique("moving");
  std::string kept = "{" + tag + "}:kept";
  std::string fresh = "{" + tag + "}:fresh";
  int slot = redisdb::KeySlot(kept);
  std::string from = OwnerOf(layout, slot);
  std::string to = OwnerOf(layout, (slot + redisdb::kSlotCount / 3) % redisdb::kSlotCount);
  ASSERT_NE(from, to);
  std::map<std::string, std::unique_ptr<redisdb::Client>> nodes;
  for (const auto& r : layout) {
    if (!nodes.count(r.addr)) nodes[r.addr] = redisdb::NewRedisDB(Section("", {r.addr}));
  }
  auto id = [&](const std::string& addr) { return nodes[addr]->Do(ctx, {"CLUSTER", "MYID"}).text; };
  std::string from_id = id(from);
  std::string to_id = id(to);
  auto assign = [&](const std::string& owner_id) {
    for (auto& [addr, node] : nodes) node->Do(ctx, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", owner_id});
  };

  client->Set(ctx, kept, "v", 1h);  // the client now knows the slot's master
  nodes[to]->Do(ctx, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", from_id});
  nodes[from]->Do(ctx, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", to_id});

  // Migrating: keys not on the old master any more are asked of the new one.
  EXPECT_EQ(client->Get(ctx, kept), "v");
  EXPECT_EQ(client->Set(ctx, fresh, "f", 1h), "OK");
  EXPECT_EQ(client->Get(ctx, fresh), "f");
  auto to_host = to.substr(0, to.rfind(':'));
  auto to_port = to.substr(to.rfind(':') + 1);
  nodes[from]->Do(ctx, {"MIGRATE", to_host, to_port, "", "0", "5000", "KEYS", kept});
  EXPECT_EQ(client->Get(ctx, kept), "v") << "after MIGRATE the old master answers ASK";

  // Moved: the old master answers MOVED and the client learns the new map.
  assign(to_id);
  EXPECT_EQ(client->Get(ctx, kept), "v");
  EXPECT_EQ(OwnerOf(Layout(*client), slot), to);
  auto pipe = client->Pipeline();
  auto pipe_get = pipe.Get(fresh);
  pipe.Exec(ctx);
  EXPECT_EQ(pipe_get.Val(), "f");

  // Back where it was, with no keys left in it. A client that still has the
  // old map follows MOVED inside pipelines and transactions too.
  auto stale = redisdb::NewRedisDB(Section("cluster", {cluster.Address()}));
  auto stale_pipe = redisdb::NewRedisDB(Section("cluster", {cluster.Address()}));
  EXPECT_EQ(stale->Get(ctx, kept), "v");
  EXPECT_EQ(stale_pipe->Get(ctx, kept), "v");
  EXPECT_EQ(client->Del(ctx, {kept, fresh}), 2);
  assign(from_id);
  auto tx = stale->TxPipeline();
  auto tx_set = tx.Set(kept, "again", 1h);
  auto tx_get = tx.Get(kept);
  tx.Exec(ctx);
  EXPECT_EQ(tx_set.Val(), "OK");
  EXPECT_EQ(tx_get.Val(), "again");
  EXPECT_EQ(nodes[from]->Get(ctx, kept), "again") << "the transaction went to the slot's master again";
  auto pipe_back = stale_pipe->Pipeline();
  auto back_get = pipe_back.Get(kept);
  pipe_back.Exec(ctx);
  EXPECT_EQ(back_get.Val(), "again");
  EXPECT_EQ(client->Del(ctx, {kept}), 1);
}

}  // namespace
}  // namespace redisdb_test
