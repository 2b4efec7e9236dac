// Path queries over a 1 MiB document: a member after a big array, a query
// with a pattern over every element, a deep position, a count.
// Run: build/bench/bench_jsonpath
#include <benchmark/benchmark.h>

#include <string>

#include "service/util/jsonpath/jsonpath.h"

namespace jsonpath = service::util::jsonpath;

namespace {

const std::string& Document() {
  // Built once, on the first call, and shared by the benchmarks. Elements take about 55 bytes, so
  // close to 19,000 fit before the tail is added.
  static const std::string doc = [] {
    std::string d = R"({"meta":{"v":1},"items":[)";
    for (int i = 0; d.size() < (std::size_t{1} << 20) - 64; ++i) {
      if (i) d += ',';
      // Names start with "Al" where i is a multiple of 7 (Al0, Al7) and with "Bo" elsewhere, so
      // the pattern A* matches one element in seven.
      d += R"({"id":)" + std::to_string(i) + R"(,"name":")" + (i % 7 ? "Bo" : "Al") + std::to_string(i) +
           R"(","info":{"v":)" + std::to_string(i % 100) + R"(,"on":true}})";
    }
    d += R"(],"tail":{"x":"end"}})";
    return d;
  }();
  return doc;
}

// The document is fetched before the loop, so building it is not timed. The byte rate counts the
// whole document, however early a path is found.
void Query(benchmark::State& state, const char* path) {
  const std::string& doc = Document();
  for (auto _ : state) benchmark::DoNotOptimize(jsonpath::Get(doc, path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_MemberAfterBigArray(benchmark::State& s) { Query(s, "tail.x"); }
void BM_QueryWithPattern(benchmark::State& s) { Query(s, "items.#(name%A*)#.id"); }
void BM_DeepPosition(benchmark::State& s) { Query(s, "items.10000.info.v"); }
void BM_Count(benchmark::State& s) { Query(s, "items.#"); }

BENCHMARK(BM_MemberAfterBigArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryWithPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPosition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count)->Unit(benchmark::kMillisecond);

}  // namespace
