// The codec work of the push path: decode one realtime data payload, write one
// frame per subscriber, bound a frame's size, format one log message.
// Run: build/bench/bench_codec
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/reencoded.h"
#include "service/json/value.h"

namespace json = service::json;

namespace {

const std::string kPayload =
    R"({"id":"5f1b2c3d4e5f607182930a1b","time":1765770000123,"fields":{"temp":21.734,"hum":48.2,)"
    R"("on":true,"state":"running","level":3,"note":"<ok> & fine"}})";

struct Frame {
  int Code = 200;
  json::Value Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Frame, Code, "code"), JSON_FIELD(Frame, Data, "data"));
  }
};

void BM_UnmarshalValue(benchmark::State& state) {
  for (auto _ : state) {
    json::Value v;
    json::Unmarshal(kPayload, v);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_UnmarshalValue);

void BM_MarshalFrame(benchmark::State& state) {
  Frame frame;
  json::Unmarshal(kPayload, frame.Data);
  for (auto _ : state) {
    std::string out = json::Marshal(frame);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalFrame);

// What a small value's weight costs its handler: the bound of its frame
// from the payload, against the frame it stands for (what the handler made
// before, for every value, taken or not).
void BM_FrameBound(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::ReencodedBound(kPayload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_FrameBound);

void BM_SprintfMessage(benchmark::State& state) {
  const std::string topic = "data/p1/t1/r1";
  for (auto _ : state) {
    std::string out = service::fmtx::Sprintf("解析topic失败，topic长度为%d不等于%d: %s", 3, 4, topic);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SprintfMessage);

}  // namespace
