// The script runtime: a handler call on a cached runtime, a new runtime with
// all libraries, what one runtime holds in memory, a script's large-text
// and large-array work, and what the heap limit's allocator costs a thread
// that runs no script.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "service/flow/vorlet/vorlet.h"

// The C library's own allocator, beside the process's wrapped one.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
}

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

// Page faults of the process so far.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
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

// A small block taken and given back on a thread that runs no script:
// through the process's allocator, and through the library's directly.
void* (*volatile malloc_fn)(std::size_t) = std::malloc;
void (*volatile free_fn)(void*) = std::free;
void* (*volatile libc_malloc_fn)(std::size_t) = __libc_malloc;
void (*volatile libc_free_fn)(void*) = __libc_free;

void BM_SmallBlock(benchmark::State& state) {
  for (auto _ : state) free_fn(malloc_fn(64));
}
BENCHMARK(BM_SmallBlock);

void BM_SmallBlockLibrary(benchmark::State& state) {
  for (auto _ : state) libc_free_fn(libc_malloc_fn(64));
}
BENCHMARK(BM_SmallBlockLibrary);

// toUpperCase of a 10 MiB text, a new 10 MiB block counted each call.
void BM_LargeTextToUpperCase(benchmark::State& state) {
  const std::string script =
      "function handler() { if (!_state.s) { _state.s = 'x'.repeat(10 << 20); _state.s.indexOf('y') }"
      " return _state.s.toUpperCase().length }";
  vorlet::Run(script, {});
  for (auto _ : state) benchmark::DoNotOptimize(vorlet::Run(script, {}));
}
BENCHMARK(BM_LargeTextToUpperCase)->UseRealTime()->Unit(benchmark::kMillisecond);

// A filled array of state.range(0) MiB a call, dropped, in a runtime whose
// heap limit is state.range(1) MiB: the garbage of its blocks is what
// the ledger counts.
void BM_CountedFill(benchmark::State& state) {
  vorlet::Options o;
  o.HeapLimit = static_cast<std::uint32_t>(state.range(1)) << 20;
  vorlet::Configure(o);
  const std::string script =
      "function handler() { return new Uint8Array(" + std::to_string(state.range(0)) + " << 20).fill(1).length }";
  vorlet::Run(script, {});
  const long faults = MinorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(vorlet::Run(script, {}));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  vorlet::Configure(vorlet::Options{});
}
BENCHMARK(BM_CountedFill)->Args({2, 16})->Args({16, 128})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
