// How many warnings one project's statistics absorb: 8 threads hand new and
// recovered warnings (alternating, each with a level and a rule) of one
// project to the service's warning handler; the documents live in a real
// Redis (started on loopback by the test support), the platform's side is
// an in-memory stand-in. Reports warnings per second and the commands Redis
// executed per warning, those run inside the scripts included (the round
// trips are fewer: 8 for a new warning with a rule, 6 for its recovery).
//
//   build/bench/bench_warn_stats --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/warn_platform.h"
#include "internal/app/api/websocket_service.h"
#include "service/redisdb/client.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
namespace json = service::json;
using service::context::Background;

class MemoryPlatform : public api::WarnPlatform {
 public:
  json::Value GetSystemVariable(const service::context::Context&, const std::string&, const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = vars_.find(id);
    return it == vars_.end() ? json::Value(0.0) : it->second;
  }
  void UpdateSystemVariable(const service::context::Context&, const std::string&, const std::string& id,
                            const json::Value& value) override {
    std::lock_guard<std::mutex> lock(m_);
    vars_[id] = value;
  }
  void UpdateTableData(const service::context::Context&, const std::string&, const std::string&, const std::string&,
                       const json::Value&) override {}

 private:
  std::mutex m_;
  std::map<std::string, json::Value> vars_;
};

std::int64_t RedisCommands(service::redisdb::Client& redis) {
  const std::string info = service::redisdb::AsText(redis.Do(Background(), {"INFO", "stats"}));
  const std::string key = "total_commands_processed:";
  return std::stoll(info.substr(info.find(key) + key.size()));
}

void BM_WarnStatistics(benchmark::State& state) {
  static auto platform = std::make_shared<MemoryPlatform>();
  static tests::ws::Service& s = []() -> tests::ws::Service& {
    api::WebsocketOptions options;
    options.WarnStats = platform;
    return *new tests::ws::Service("bench-warn-stats", options);
  }();
  auto& ws = dynamic_cast<api::WebsocketService&>(s.Websocket());
  const std::string p = tests::ws::Unique("bench-warn");
  for (const char* suffix : {"/warnDeviceCountMap", "/warnLevelDeviceCountMap", "/warnRuleIDDeviceCountMap"}) {
    s.Redis().Set(Background(), p + suffix, "{}", std::chrono::seconds(600));
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::int64_t warnings = 0;
  std::int64_t commands = 0;
  for (auto _ : state) {
    const std::int64_t before = RedisCommands(s.Redis());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each record raises once and then recovers.
          const std::string record = "r" + std::to_string(t) + "-" + std::to_string(i / 2);
          std::string w = R"({"table":{"id":"t1"},"tableData":{"id":")" + record +
                          R"("},"level":"高","ruleid":"k1","type":"A")";
          if (i % 2 == 1) w += R"(,"recoveryTime":"now")";
          ws.recWarnHandle(4, {"warning", p, "t1", record}, w + "}");
        }
      });
    }
    for (auto& t : threads) t.join();
    ws.Calls().WaitIdle();  // the statistics run off the handler
    commands += RedisCommands(s.Redis()) - before - 1;  // less the INFO itself
    warnings += kThreads * kEach;
  }
  state.SetItemsProcessed(warnings);
  state.counters["redis_commands_per_warning"] = static_cast<double>(commands) / static_cast<double>(warnings);
}
BENCHMARK(BM_WarnStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
