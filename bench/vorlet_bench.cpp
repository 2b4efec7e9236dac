// The script runtime: a handler call on a cached runtime, a new runtime with
// all libraries, and what one runtime holds in memory.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include "service/flow/vorlet/vorlet.h"

namespace vorlet = service::flow::vorlet;
using service::json::Value;

namespace {

// Resident set size of the process, in bytes.
double Rss() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_HandlerCallCached(benchmark::State& state) {
  const std::string script = "function handler(param){with(param) {return v__variable$0 + 1 }}";
  const std::vector<Value> args = {Value{{"v__variable$0", 41}}};
  vorlet::Run(script, args);
  for (auto _ : state) benchmark::DoNotOptimize(vorlet::Run(script, args));
}
BENCHMARK(BM_HandlerCallCached);

void BM_HandlerCallWithLibraries(benchmark::State& state) {
  const std::string script =
      "function handler(p) { return crc.checksumModbus(bcd.encode(p.n)) + _.sum([1, 2]) + "
      "moment.utc(0).year() }";
  const std::vector<Value> args = {Value{{"n", 123456}}};
  vorlet::Run(script, args);
  for (auto _ : state) benchmark::DoNotOptimize(vorlet::Run(script, args));
}
BENCHMARK(BM_HandlerCallWithLibraries);

void BM_NewRuntime(benchmark::State& state) {
  vorlet::Init();
  for (auto _ : state) benchmark::DoNotOptimize(vorlet::GetVm());
}
BENCHMARK(BM_NewRuntime)->Unit(benchmark::kMillisecond);

void BM_RuntimeMemory(benchmark::State& state) {
  constexpr int kRuntimes = 8;
  vorlet::Init();
  for (auto _ : state) {
    const double before = Rss();
    std::vector<std::unique_ptr<vorlet::Vm>> vms;
    for (int i = 0; i < kRuntimes; ++i) {
      vms.push_back(vorlet::GetVm());
      vms.back()->LoadScript("function handler() { return 1 }");
      vms.back()->CallHandler({});
    }
    const double after = Rss();
    state.counters["rss_per_runtime_MiB"] = (after - before) / kRuntimes / (1 << 20);
    state.counters["gc_heap_per_runtime_MiB"] = static_cast<double>(vms.front()->HeapBytes()) / (1 << 20);
  }
}
BENCHMARK(BM_RuntimeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
