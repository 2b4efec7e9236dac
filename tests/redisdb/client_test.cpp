// Every operation of the Redis client against a real server and a real
// three-master cluster; keys spread over all masters.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "tests/redisdb/helpers.h"
#include "tests/support/require.h"

namespace redisdb_test {
namespace {

using namespace std::chrono_literals;
using service::context::Background;
using Kind = redisdb::Reply::Kind;

// Hands back the accessor function itself rather than calling it, so the require macro decides
// when the server is looked up. Any mode other than "cluster" selects the single server.
const support::ServerInfo& (*ServerOf(const std::string& mode))() {
  return mode == "cluster" ? &support::RedisCluster : &support::Redis;
}

// The parameter is the mode name, passed both to ServerOf and to Section. googletest builds a new
// fixture for each test and mode, so no two tests share client_.
class ClientTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The macro also declares `server`, which the next line reads, so it has to come before the
    // client is made.
    VESPRIN_REQUIRE_SERVER(server, ServerOf(GetParam()));
    client_ = redisdb::NewRedisDB(Section(GetParam(), {server.Address()}, pool_size_));
  }

  // Goes through the raw Do call, so Redis's special answers come back as they are: -1 for a key
  // without expiry, -2 for a missing key. Pass "PTTL" to get milliseconds.
  std::int64_t Ttl(const std::string& key, const char* command = "TTL") {
    return client_->Do(Background(), {command, key}).integer;
  }

  // SetUp reads this, so another value would have to be in place before SetUp runs.
  std::int64_t pool_size_ = 0;
  std::unique_ptr<redisdb::Client> client_;
};

// The steps for one key build on each other: each expectation depends on the value and expiry left
// by the step before, so they cannot be reordered freely.
TEST_P(ClientTest, StringsAndKeys) {
  auto& c = *client_;
  const auto& ctx = Background();
  for (const std::string& key : KeysOnEveryThird(Unique("str"))) {
    SCOPED_TRACE(key);
    EXPECT_EQ(c.Exists(ctx, {key}), 0);
    try {
      c.Get(ctx, key);
      ADD_FAILURE() << "Get of a missing key returned";
    } catch (const redisdb::Nil& e) {
      EXPECT_STREQ(e.what(), "redis: nil");
      EXPECT_TRUE(redisdb::IsNil(e));
    }
    EXPECT_EQ(c.Set(ctx, key, "v1", 0s), "OK");
    EXPECT_EQ(c.Get(ctx, key), "v1");
    EXPECT_EQ(Ttl(key), -1) << "a zero expiration stores the key without expiry";
    // The length 7 is given explicitly because building the string from the literal alone would
    // stop at the zero byte and store just "bin".
    EXPECT_EQ(c.Set(ctx, key, std::string("bin\0ary", 7), 12h), "OK");
    EXPECT_EQ(c.Get(ctx, key), std::string("bin\0ary", 7));
    EXPECT_GT(Ttl(key), 0);
    EXPECT_LE(Ttl(key), 12 * 3600);
    // A lifetime that is no whole number of seconds: rounded up to 2 s it would read as nearly
    // 2000 in PTTL and break the upper bound of 1500.
    c.Set(ctx, key, "v2", 1500ms);
    EXPECT_GT(Ttl(key, "PTTL"), 0);
    EXPECT_LE(Ttl(key, "PTTL"), 1500);
    EXPECT_FALSE(c.SetNX(ctx, key, "other", 0s));
    EXPECT_EQ(c.Get(ctx, key), "v2");
    // Replaces the 1500 ms lifetime, so that the key cannot run out before the checks that follow.
    EXPECT_EQ(c.Expire(ctx, key, 1h), 1);
    // EXISTS counts a key once per mention, so one key named twice gives 2.
    EXPECT_EQ(c.Exists(ctx, {key, key}), 2);
    EXPECT_EQ(c.Del(ctx, {key}), 1);
    EXPECT_TRUE(c.SetNX(ctx, key, "nx", 1h));
    EXPECT_GT(Ttl(key), 0);
    // The key must go first, since SetNX on the existing one would return false and the case
    // without expiry would not be reached.
    EXPECT_TRUE(c.Del(ctx, {key}));
    EXPECT_TRUE(c.SetNX(ctx, key, "nx", 0s));
    EXPECT_EQ(Ttl(key), -1);
  }
}

// A cluster server refuses a multi-key command whose keys lie in different slots, so here the
// client has to split the call by slot and add up the counts.
TEST_P(ClientTest, MultiKeyCommandsSpanSlots) {
  auto& c = *client_;
  const auto& ctx = Background();
  std::vector<std::string> keys = KeysOnEveryThird(Unique("multi"));
  for (const auto& key : keys) c.Set(ctx, key, "x", 1h);
  std::vector<std::string> with_missing = keys;
  // Four names are passed but three keys exist, so both counts must be 3.
  with_missing.push_back(keys[0] + ":missing");
  EXPECT_EQ(c.Exists(ctx, with_missing), 3);
  EXPECT_EQ(c.Del(ctx, with_missing), 3);
  EXPECT_EQ(c.Exists(ctx, keys), 0);
}

TEST_P(ClientTest, Hashes) {
  auto& c = *client_;
  const auto& ctx = Background();
  for (const std::string& key : KeysOnEveryThird(Unique("hash"))) {
    SCOPED_TRACE(key);
    EXPECT_THROW(c.HGet(ctx, key, "a"), redisdb::Nil);
    // A missing hash is an empty map here, while HGet on the same key throws Nil.
    EXPECT_TRUE(c.HGetAll(ctx, key).empty());
    EXPECT_EQ(c.HSet(ctx, key, {{"a", "1"}, {"b", "2"}}), 2);
    // Field a exists already and is overwritten, c is new, hence 1.
    EXPECT_EQ(c.HSet(ctx, key, {{"a", "10"}, {"c", "3"}}), 1) << "counts fields added, not updated";
    EXPECT_TRUE(c.HMSet(ctx, key, {{"d", "4"}, {"e", "{\"json\":true}"}}));
    EXPECT_EQ(c.HGet(ctx, key, "a"), "10");
    EXPECT_THROW(c.HGet(ctx, key, "zz"), redisdb::Nil);
    EXPECT_TRUE(c.HSetNX(ctx, key, "f", "6"));
    EXPECT_FALSE(c.HSetNX(ctx, key, "f", "7"));
    // Values come back in the order of the fields asked for, and a missing field holds its place
    // as nullopt instead of throwing.
    EXPECT_EQ(c.HMGet(ctx, key, {"a", "zz", "e"}),
              (std::vector<std::optional<std::string>>{"10", std::nullopt, "{\"json\":true}"}));
    EXPECT_EQ(c.HGetAll(ctx, key), (std::map<std::string, std::string>{
                                       {"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "{\"json\":true}"}, {"f", "6"}}));
    EXPECT_EQ(c.HDel(ctx, key, {"a", "b", "zz"}), 2);
    // Fields c to f are still there. Redis drops a hash with its last field, so had they gone too
    // this would return 0.
    EXPECT_EQ(c.Del(ctx, {key}), 1);
  }
}

TEST_P(ClientTest, UnlockDeletesOnlyItsOwnValue) {
  auto& c = *client_;
  const auto& ctx = Background();
  // The script is sent in full when the server does not know it.
  for (int i = 0; i < 3; ++i) c.Do(ctx, {"SCRIPT", "FLUSH"});  // each master in turn on a cluster
  // Confirms that the digest is unknown, so that the first Unlock below has to get by without a
  // cached script.
  EXPECT_EQ(c.ScriptExists(ctx, {redisdb::UnlockScript().Hash()}), std::vector<bool>{false});
  for (const std::string& key : KeysOnEveryThird(Unique("lock"))) {
    SCOPED_TRACE(key);
    c.Set(ctx, key, "mine", 1h);
    // A value that does not match is no error either, so a caller cannot tell from Unlock whether
    // the lock was released.
    EXPECT_NO_THROW(c.Unlock(ctx, key, "theirs"));
    EXPECT_EQ(c.Get(ctx, key), "mine");
    EXPECT_NO_THROW(c.Unlock(ctx, key, "mine"));
    EXPECT_EQ(c.Exists(ctx, {key}), 0);
    EXPECT_NO_THROW(c.Unlock(ctx, key, "mine")) << "a missing key is no error";
  }
  // Compared to the byte, because the digest is computed from this text: a changed space would
  // make it a different script to the server.
  EXPECT_EQ(redisdb::UnlockScript().Src(),
            "\nif redis.call(\"get\",KEYS[1]) == ARGV[1] then\n    return redis.call(\"del\",KEYS[1])\nelse\n"
            "    return 0\nend");
}

TEST_P(ClientTest, Scripts) {
  auto& c = *client_;
  const auto& ctx = Background();
  // The INCR makes each run visible: Eval gives 1, EvalSha 2 and Run 3. ScriptLoad in between
  // stores the script without running it, so it does not add to the count.
  const redisdb::Script script("return {KEYS[1], ARGV[1], redis.call('incr', KEYS[1])}");
  std::string key = Unique("script");
  redisdb::Reply reply = c.Eval(ctx, script.Src(), {key}, {"arg"});
  ASSERT_EQ(reply.kind, Kind::Array);
  ASSERT_EQ(reply.elements.size(), 3u);
  EXPECT_EQ(reply.elements[0].text, key);
  EXPECT_EQ(reply.elements[1].text, "arg");
  EXPECT_EQ(reply.elements[2].integer, 1);
  EXPECT_EQ(c.ScriptLoad(ctx, script.Src()), script.Hash());
  EXPECT_EQ(c.ScriptExists(ctx, {script.Hash(), std::string(40, '0')}), (std::vector<bool>{true, false}));
  EXPECT_EQ(c.EvalSha(ctx, script.Hash(), {key}, {"x"}).elements[2].integer, 2);
  EXPECT_EQ(c.Run(ctx, script, {key}, {"x"}).elements[2].integer, 3);
  try {
    c.EvalSha(ctx, std::string(40, '0'), {key}, {});
    ADD_FAILURE() << "EVALSHA of an unknown digest returned";
  } catch (const redisdb::ServerError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("NOSCRIPT")) << e.what();
  }
  // A nil result of a script is thrown as Nil, not returned as a Reply.
  EXPECT_THROW(c.Eval(ctx, "return nil", {key}, {}), redisdb::Nil);
  c.Del(ctx, {key});
}

TEST_P(ClientTest, PipelineSendsTogether) {
  auto& c = *client_;
  const auto& ctx = Background();
  std::vector<std::string> keys = KeysOnEveryThird(Unique("pipe"));
  redisdb::Pipeline pipe = c.Pipeline();
  // Queued commands return handles that get their values from Exec. The second SetNX on keys[1]
  // must see the first one's effect, which also shows that commands on one key keep their order.
  auto set = pipe.Set(keys[0], "a", 1h);
  auto set_nx = pipe.SetNX(keys[1], "b", 1h);
  auto set_nx_again = pipe.SetNX(keys[1], "c", 1h);
  auto hset = pipe.HSet(keys[2], {{"f", "v"}});
  auto get = pipe.Get(keys[1]);
  auto hget = pipe.HGet(keys[2], "f");
  EXPECT_THROW(get.Val(), std::logic_error) << "no value before Exec";
  EXPECT_EQ(pipe.Len(), 6u);
  std::vector<redisdb::Reply> replies = pipe.Exec(ctx);
  EXPECT_EQ(replies.size(), 6u);
  EXPECT_EQ(pipe.Len(), 0u);
  EXPECT_EQ(set.Val(), "OK");
  EXPECT_TRUE(set_nx.Val());
  EXPECT_FALSE(set_nx_again.Val());
  // A refused SetNX is an ordinary false answer, not an error.
  EXPECT_EQ(set_nx_again.Err(), nullptr);
  EXPECT_EQ(hset.Val(), 1);
  EXPECT_EQ(get.Val(), "b");
  EXPECT_EQ(hget.Val(), "v");

  // A missing key: every command is answered, then Exec reports the first error.
  auto exists = pipe.Exists({keys[0], keys[0]});
  auto missing = pipe.Get(keys[0] + ":missing");
  // Queued after the missing Get, so Exec throws Nil and not this command's ServerError. It also
  // has to precede the deletions, since HGET on a deleted key would answer nil instead of
  // WRONGTYPE.
  auto wrong = pipe.HGet(keys[0], "f");
  std::vector<redisdb::Cmd<std::int64_t>> dels;
  for (const auto& key : keys) dels.push_back(pipe.Del({key}));
  EXPECT_THROW(pipe.Exec(ctx), redisdb::Nil);
  EXPECT_EQ(exists.Val(), 2);
  EXPECT_THROW(missing.Val(), redisdb::Nil);
  EXPECT_NE(missing.Err(), nullptr);
  EXPECT_THROW(wrong.Val(), redisdb::ServerError) << "HGET of a text key is WRONGTYPE";
  for (auto& del : dels) EXPECT_EQ(del.Val(), 1) << "a command after a failed one still ran";
}

TEST_P(ClientTest, TxPipelineRunsAsTransaction) {
  auto& c = *client_;
  const auto& ctx = Background();
  std::string tag = Unique("tx");
  // Redis Cluster hashes just the part in braces, so counter and other share a slot and can be in
  // one transaction.
  std::string counter = "{" + tag + "}:n";
  std::string other = "{" + tag + "}:m";
  redisdb::Pipeline tx = c.TxPipeline();
  auto first = tx.Do({"INCR", counter});
  auto second = tx.Do({"INCR", counter});
  auto set = tx.Set(other, "x", 1h);
  auto get = tx.Get(other);
  tx.Exec(ctx);
  EXPECT_EQ(first.Val().integer, 1);
  EXPECT_EQ(second.Val().integer, 2);
  EXPECT_EQ(set.Val(), "OK");
  EXPECT_EQ(get.Val(), "x");

  // Keys of different slots: one transaction per slot on a cluster.
  std::vector<std::string> keys = KeysOnEveryThird(Unique("tx-spread"));
  std::vector<redisdb::Cmd<redisdb::Reply>> incrs;
  for (const auto& key : keys) incrs.push_back(tx.Do({"INCRBY", key, "5"}));
  tx.Exec(ctx);
  for (auto& incr : incrs) EXPECT_EQ(incr.Val().integer, 5);

  // A command the server refuses while queueing aborts the transaction.
  auto before = tx.Do({"INCR", counter});
  // The INCR queued before it is valid, yet must not take effect. Its handle reports EXECABORT,
  // and the counter read below is still 2, not 3.
  auto bad = tx.Do({"NOSUCHCOMMAND", counter});
  EXPECT_THROW(tx.Exec(ctx), redisdb::ServerError);
  EXPECT_THROW(bad.Val(), redisdb::ServerError);
  try {
    before.Val();
    ADD_FAILURE() << "a command of an aborted transaction has a value";
  } catch (const redisdb::ServerError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("EXECABORT")) << e.what();
  }
  EXPECT_EQ(c.Get(ctx, counter), "2");
  std::vector<std::string> all = keys;
  all.insert(all.end(), {counter, other});
  // Three spread keys plus counter and other make 5.
  EXPECT_EQ(c.Del(ctx, all), 5);
}

TEST_P(ClientTest, ServerErrorsKeepTheirText) {
  auto& c = *client_;
  const auto& ctx = Background();
  std::string key = Unique("wrongtype");
  c.HSet(ctx, key, {{"f", "v"}});
  try {
    c.Get(ctx, key);
    ADD_FAILURE() << "GET of a hash returned";
  } catch (const redisdb::ServerError& e) {
    // The whole text is compared, including the leading error code, so a prefix or wrapping added
    // by the client would fail here.
    EXPECT_STREQ(e.what(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  }
  c.Del(ctx, {key});
}

TEST_P(ClientTest, ManyThreadsShareOneClient) {
  // Fewer connections than threads: borrowers wait for each other.
  redisdb::Redis config = Section(GetParam(), {}, 3);
  VESPRIN_REQUIRE_SERVER(server, ServerOf(GetParam()));
  config.Addrs = {server.Address()};
  auto client = redisdb::NewRedisDB(config);
  constexpr int kThreads = 12;
  constexpr int kRounds = 60;
  std::string prefix = Unique("threads");
  // One slot per thread, so the threads write without a mutex. An exception leaving a thread
  // function would end the process, so its text is kept here and checked after the join.
  std::vector<std::string> failures(kThreads);
  {
    // The enclosing block matters: the jthreads join when the vector is destroyed at its end,
    // before failures is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto& ctx = Background();
        // No two threads use the same key, so reading another value would mean that replies were
        // mixed up between borrowers of a connection.
        std::string key = prefix + ":" + std::to_string(t);
        try {
          for (int i = 0; i < kRounds; ++i) {
            client->Set(ctx, key, std::to_string(i), 1h);
            if (client->Get(ctx, key) != std::to_string(i)) throw std::runtime_error("read another value");
            client->HSet(ctx, key + ":h", {{std::to_string(i), "x"}});
            auto pipe = client->Pipeline();
            auto incr = pipe.Do({"INCR", key + ":n"});
            pipe.Exec(ctx);
            if (incr.Val().integer != i + 1) throw std::runtime_error("counter out of step");
          }
          // Each round adds a field named after i, so 60 rounds must leave 60 fields.
          if (client->HGetAll(ctx, key + ":h").size() != kRounds) throw std::runtime_error("hash lost fields");
          client->Del(ctx, {key, key + ":h", key + ":n"});
        } catch (const std::exception& e) {
          failures[static_cast<size_t>(t)] = e.what();
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
}

// The strings must match what ServerOf compares with, and they also end the test names, as in
// Modes/ClientTest.Hashes/cluster.
INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace redisdb_test
