// The warning statistics documents in a real Redis: read-change-write with
// the step texts on failure, the expiry, and no lost change when several
// writers (two clients, as two instances of the service) change one
// document at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/warnings/warn_stats.h"
#include "internal/app/api/warnings/warn_store.h"
#include "service/json/json.h"
#include "service/redisdb/client.h"
#include "tests/support/log_lines.h"
#include "tests/support/redis_server.h"
#include "tests/support/require.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
namespace json = service::json;
using service::context::Background;

// Every call opens a client of its own, owned by the caller, so a test that calls this twice
// really has two separate clients on one server.
std::unique_ptr<service::redisdb::Client> Connect(const tests::support::ServerInfo& server) {
  service::redisdb::Redis config;
  config.Addrs = {server.Address()};
  return service::redisdb::NewRedisDB(config);
}

TEST(WarnDocuments, FailuresEndTheChangeWithTheirStepsText) {
  VESPRIN_REQUIRE_SERVER(redis_server, tests::support::Redis);
  auto redis = Connect(redis_server);
  const std::string missing = api::LevelDocumentKey(tests::ws::Unique("warn-doc-missing"));
  const std::string broken = api::LevelDocumentKey(tests::ws::Unique("warn-doc-broken"));
  // This is valid JSON of the wrong shape: "t1" holds a list where an object of levels belongs.
  // The read therefore succeeds and the failure comes from the decoding step.
  redis->Set(Background(), broken, R"({"t1":[1]})", std::chrono::seconds(60));
  bool ran = false;
  auto lines = tests::support::LogLinesOf([&] {
    // The assignment is also the return value, so a single expression records that the callback
    // ran and answers true.
    auto touch = [&](api::LevelDocument&, json::Value&) { return ran = true; };
    api::DocumentWrite write;
    write.Mark = "c1/0";
    EXPECT_EQ(api::ChangeDocument<api::LevelDocument>(*redis, missing, api::kLevelDocumentTexts, write, touch),
              api::DocumentResult::kFailed);
    EXPECT_EQ(api::ChangeDocument<api::LevelDocument>(*redis, broken, api::kLevelDocumentTexts, write, touch),
              api::DocumentResult::kFailed);
  });
  EXPECT_FALSE(ran);
  // An ASSERT, because the lines are indexed below: exactly one log line for each failed change.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  // An absent key is a failure of the read step, not an empty document, and the client's "redis:
  // nil" ends the text. The decoding failure below is compared by its prefix only, as the rest is
  // the decoder's own wording.
  EXPECT_EQ(lines[0]["msg"], "查询报警级别列表缓存失败:redis: nil");
  EXPECT_TRUE(lines[1]["msg"].get<std::string>().starts_with("解序列化报警级别列表缓存失败:")) << lines[1];
  EXPECT_EQ(redis->Exists(Background(), {missing}), 0) << "a missing document was created";
  EXPECT_EQ(redis->Get(Background(), broken), R"({"t1":[1]})");
}

TEST(WarnDocuments, ANullDocumentIsEmptyAndEveryWriteRenewsTheExpiry) {
  VESPRIN_REQUIRE_SERVER(redis_server, tests::support::Redis);
  auto redis = Connect(redis_server);
  const std::string key = api::DeviceDocumentKey(tests::ws::Unique("warn-doc-null"));
  // Five seconds is far below the expiry checked later, so a TTL above 43000 can only come from
  // the write.
  redis->Set(Background(), key, "null", std::chrono::seconds(5));
  api::DocumentWrite first;
  first.Mark = "c1/0";
  EXPECT_EQ(api::ChangeDocument<api::DeviceDocument>(*redis, key, api::kDeviceDocumentTexts, first,
                                                     [](api::DeviceDocument& d, json::Value&) {
                                                       // JSON null decodes to an empty document and the
                                                       // callback still runs, unlike the missing key, which
                                                       // fails before it.
                                                       EXPECT_TRUE(d.empty());
                                                       return api::AddDevice(d, api::RecordKey("t1", "r1"));
                                                     }),
            api::DocumentResult::kDone);
  // The table and the record are joined by "@#$" into one key, and the value is just true, so the
  // document works as a set.
  EXPECT_EQ(redis->Get(Background(), key), R"({"t1@#$r1":true})");
  const auto ttl = service::redisdb::AsInteger(redis->Do(Background(), {"TTL", key}));
  // A write sets 12 hours, 43200 s. The lower bound leaves 200 s for a slow run.
  EXPECT_GT(ttl, 43000);
  EXPECT_LE(ttl, 43200);
  // Nothing to write: the text and the expiry stay.
  redis->Do(Background(), {"EXPIRE", key, "30"});
  // A new mark makes this a change of its own. Under "c1/0" it would be a repeat of the first
  // write, and the case of a callback with nothing to add would go untested.
  api::DocumentWrite second;
  second.Mark = "c2/0";
  EXPECT_EQ(api::ChangeDocument<api::DeviceDocument>(
                *redis, key, api::kDeviceDocumentTexts, second,
                [](api::DeviceDocument& d, json::Value&) { return api::AddDevice(d, api::RecordKey("t1", "r1")); }),
            api::DocumentResult::kDone);
  // A renewed expiry would show here as about 43200.
  EXPECT_LE(service::redisdb::AsInteger(redis->Do(Background(), {"TTL", key})), 30);
}

TEST(WarnDocuments, ConcurrentChangesFromTwoClientsLoseNothing) {
  VESPRIN_REQUIRE_SERVER(redis_server, tests::support::Redis);
  auto one = Connect(redis_server);
  auto two = Connect(redis_server);
  const std::string key = api::LevelDocumentKey(tests::ws::Unique("warn-doc-race"));
  one->Set(Background(), key, "{}", std::chrono::seconds(60));
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Even writers share one client and odd writers the other, four threads each, so changes
      // collide both within a client and between the two.
      auto& redis = w % 2 == 0 ? *one : *two;
      for (int i = 0; i < kEach; ++i) {
        api::DocumentWrite write;
        // Writer 3's change 7 is marked "3/7". The marks must differ across all the changes, or
        // one would be taken for another made again and not be counted.
        write.Mark = std::to_string(w) + "/" + std::to_string(i);
        EXPECT_EQ(api::ChangeDocument<api::LevelDocument>(
                      redis, key, api::kLevelDocumentTexts, write,
                      [](api::LevelDocument& d, json::Value&) { return api::RaiseLevel(d, "t1", "r1", "高"); }),
                  api::DocumentResult::kDone);
      }
    });
  }
  // The threads use the clients and the key by reference, so they must end before those go out of
  // scope, and before the total is read.
  for (auto& t : writers) t.join();
  // Level "高" is counted under "high", and each change adds one to both counters: 8 writers times
  // 25 changes is 200. An overwritten change would leave a smaller number.
  EXPECT_EQ(one->Get(Background(), key),
            R"({"t1":{"low":{},"middle":{},"high":{"r1":{"confirm":200,"processed":200}}}})");
}

// A step's write made again under its mark (its reply was lost, or the
// client sent it once more) writes nothing twice: the mark is looked for
// first, and the script finds it too; what the first write carried counts.
TEST(WarnDocuments, AWriteMadeAgainUnderItsMarkIsMadeOnce) {
  VESPRIN_REQUIRE_SERVER(redis_server, tests::support::Redis);
  auto redis = Connect(redis_server);
  const std::string key = api::LevelDocumentKey(tests::ws::Unique("warn-doc-mark"));
  redis->Set(Background(), key, "{}", std::chrono::seconds(60));
  int runs = 0;
  auto raise = [&](api::LevelDocument& d, json::Value& carried) {
    // The carried value is the number of the run, so a value computed by a later run can be told
    // from the first one's.
    carried = ++runs;
    return api::RaiseLevel(d, "t1", "r1", "高");
  };
  const std::string once = R"({"t1":{"low":{},"middle":{},"high":{"r1":{"confirm":1,"processed":1}}}})";
  for (const bool unsettled : {false, true}) {
    api::DocumentWrite write;
    // Each round needs a fresh mark: with the first round's mark, the second round's opening
    // change would count as already made.
    write.Mark = tests::ws::Unique("change") + "/3";
    ASSERT_EQ(api::ChangeDocument<api::LevelDocument>(*redis, key, api::kLevelDocumentTexts, write, raise),
              api::DocumentResult::kDone);
    // A copy, because the second call gets the same write object and could change what it carries.
    const json::Value first = write.Carried;
    write.Unsettled = unsettled;
    EXPECT_EQ(api::ChangeDocument<api::LevelDocument>(*redis, key, api::kLevelDocumentTexts, write, raise),
              api::DocumentResult::kDone);
    EXPECT_EQ(write.Carried, first) << "what the second attempt computed counted";
    EXPECT_FALSE(write.Unsettled);
    // Both counters still stand at 1; a write made twice would show 2.
    EXPECT_EQ(redis->Get(Background(), key), once) << (unsettled ? "looked for" : "sent again");
    // Back to an empty document, so that the next round also ends at a count of 1.
    redis->Set(Background(), key, "{}", std::chrono::seconds(60));
  }
}

}  // namespace
