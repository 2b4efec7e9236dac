// The read-through caches on the push path: a local-store hit, a Redis-hash
// hit (the local entry always expired) and a miss that goes to the fake core
// service, single-threaded and with 8 threads on one key. Needs Redis and
// etcd (started by the test support, like the tests).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "service/cache/store.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/tag/tag.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/redisdb/client.h"
#include "tests/apiclient/platform.h"
#include "tests/support/servers.h"

namespace {

namespace cache = service::cache;
using service::json::Value;

const char* kProject = "benchcache";
const char* kRecord = R"({"id":"r1","name":"pump","_settings":{"device":{"tags":[{"id":"a","fixed":1}]}}})";

struct World {
  std::unique_ptr<tests::platform::Core> core;
  std::unique_ptr<service::redisdb::Client> redis;
  std::unique_ptr<service::interfaces::DataAquisitionClient> data;
  World() {
    service::redisdb::Redis config;
    config.Addrs = {tests::support::Redis().Address()};
    config.PoolSize = 16;
    redis = service::redisdb::NewRedisDB(config);
    core = std::make_unique<tests::platform::Core>(tests::platform::OwnEtcd());
    core->fake->Program("/core.TableDataService/Get", tests::support::FakeReply::Of(tests::platform::Ok(kRecord)));
    data = service::interfaces::NewDataAquisitionClient(*core->api);
    redis->Del(service::context::Background(), {std::string(kProject) + ":t1", std::string(kProject) + ":table"});
    redis->HSet(service::context::Background(), std::string(kProject) + ":t1", {{"r1", kRecord}});
    redis->HSet(service::context::Background(), std::string(kProject) + ":table",
                {{"t1", R"({"id":"t1","device":{"tags":[{"id":"a","fixed":2}]}})"}});
  }
};

World& world() {
  static World w;
  return w;
}

// A clock that moves 61 s at every reading: no local entry is ever found.
void AlwaysExpired() {
  static std::atomic<long> ticks{0};
  cache::SetClock([] { return cache::Clock::time_point(std::chrono::seconds(61 * ++ticks)); });
}

void BM_TagLocalHit(benchmark::State& state) {
  World& w = world();
  if (state.thread_index() == 0) cache::SetClock({});
  for (auto _ : state) {
    auto tag = cache::tag::FindLocalCache(service::context::Background(), *w.redis, *w.data, kProject, "t1", "r1", "a");
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_TagLocalHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordLocalHit(benchmark::State& state) {
  World& w = world();
  if (state.thread_index() == 0) cache::SetClock({});
  for (auto _ : state) {
    service::entitys::TableFunctionDataSchemaStruct record;
    auto bytes = cache::table_data::Get(service::context::Background(), *w.redis, *w.data, kProject, "t1", "r1", record);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RecordLocalHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordRedisHit(benchmark::State& state) {
  World& w = world();
  if (state.thread_index() == 0) AlwaysExpired();
  for (auto _ : state) {
    service::entitys::TableFunctionDataSchemaStruct record;
    auto bytes = cache::table_data::Get(service::context::Background(), *w.redis, *w.data, kProject, "t1", "r1", record);
    benchmark::DoNotOptimize(bytes);
  }
  if (state.thread_index() == 0) cache::SetClock({});
}
BENCHMARK(BM_RecordRedisHit)->Threads(1)->Threads(8)->UseRealTime();

// Every record id is new, so Redis misses and the platform answers (and the
// answer is written back to Redis).
void BM_RecordPlatformMiss(benchmark::State& state) {
  World& w = world();
  static std::atomic<long> ids{0};
  for (auto _ : state) {
    service::entitys::TableFunctionDataSchemaStruct record;
    auto bytes = cache::table_data::Get(service::context::Background(), *w.redis, *w.data, kProject, "t1",
                                        "m" + std::to_string(++ids), record);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RecordPlatformMiss)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
