// The heap limit over the shapes of work that scripts do with large texts
// and buffers, at several limits: what stays within the limit succeeds in
// every call however much garbage or reservation it leaves between two
// collections, what keeps more fails in every call, and a moment's peak
// stays within the process's ceiling. Heavy: a test binary of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/vorlet/child_test.h"
#include "service/flow/vorlet/failure_of_test.h"
#include "service/flow/vorlet/vorlet.h"

namespace service::flow::vorlet {
namespace {

using json::Value;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kMiB = 1u << 20;

// A field of /proc/self/status in KiB: "VmRSS" now, "VmHWM" the peak.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak ("VmHWM") afresh from the current RSS.
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// `k` expressions `each`, joined by `sep`.
std::string Repeated(int k, const std::string& each, const std::string& sep) {
  std::string out;
  for (int i = 0; i < k; ++i) out += (i ? sep : "") + each;
  return out;
}

// A comma expression of k dropped arrays of `share` of the limit L.
std::string DroppedArrays(int k, const std::string& share) {
  return "const n = L * " + share + " | 0; return (" + Repeated(k, "new Uint8Array(n)", ", ") + ").length";
}

// A chain of k case changes of a text of `share` of the limit.
std::string CaseChanges(int k, const std::string& share) {
  std::string chain;
  for (int i = 0; i < k; ++i) chain += i % 2 ? ".toLowerCase()" : ".toUpperCase()";
  return "return 'x'.repeat(L * " + share + " | 0)" + chain + ".length";
}

// The calls that failed, of `calls` calls on each of `runtimes` runtimes at
// once (runtime r runs script(r), a text of its own), and the first one's
// text.
struct Failures {
  int count = 0;
  std::string first;
  std::vector<std::string> texts;
};
Failures RunAtOnce(int runtimes, int calls, const std::function<std::string(int)>& script,
                   const std::vector<Value>& args) {
  std::atomic<int> failed{0};
  Failures out;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int r = 0; r < runtimes; ++r) {
    threads.emplace_back([&, text = script(r)] {
      for (int i = 0; i < calls; ++i) {
        try {
          vorlet::Run(text, args);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          if (failed++ == 0) out.first = e.what();
          out.texts.emplace_back(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  out.count = failed.load();
  return out;
}

class HeapLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(Defaults()); }
  void TearDown() override { Configure(Options{}); }

  static Options Defaults() {
    Options o;
    o.CleanupInterval = std::chrono::milliseconds(0);
    return o;
  }

  // A limit of `mib`, and a total that fits `runtimes` busy at once (two
  // limits each) where the default (eight limits) does not.
  static void Limit(std::uint32_t mib, int runtimes = 1) {
    Options o = Defaults();
    o.HeapLimit = mib * kMiB;
    if (runtimes > 4) o.HeapTotal = std::size_t{2} * runtimes * mib * kMiB;
    Configure(o);
  }

  static Value Call(const std::string& body) { return vorlet::Run("function handler() {" + body + "}", {}).Value; }

  // `body` as the handler of L, the limit in bytes, and of `fail`.
  static std::string Script(const std::string& body, int runtime = 0) {
    return "function handler(L, fail) { /* " + std::to_string(runtime) + " */ _state.calls = (_state.calls || 0) + 1;" +
           " if (!fail) return _state.calls; " + body + " }";
  }
};

// Rows whose live data stays within the limit; each call leaves what it took
// as garbage, or takes a reservation larger than what it keeps. Where many
// runtimes run at once, the runtimes' total is set to fit them.
TEST_F(HeapLimitTest, WorkWithinTheLimitSucceedsInEveryCall) {
  struct Row {
    std::string name;
    std::string body;
    int calls;
    int runtimes = 1;
  };
  const std::vector<Row> rows = {
      {"3 dropped arrays of 50 % in one expression", DroppedArrays(3, "0.5"), 10},
      {"4 dropped arrays of 40 % in one expression", DroppedArrays(4, "0.4"), 10},
      {"6 dropped arrays of 30 % in one expression", DroppedArrays(6, "0.3"), 10},
      {"16 dropped arrays of 10 % in one expression", DroppedArrays(16, "0.1"), 10},
      {"32 dropped arrays of 5 % in one expression", DroppedArrays(32, "0.05"), 10},
      {"3 dropped arrays of 50 % in one expression on 8 runtimes", DroppedArrays(3, "0.5"), 10, 8},
      {"6 dropped arrays of 30 % in one expression on 16 runtimes", DroppedArrays(6, "0.3"), 5, 16},
      {"10 arrays of 15 % in straight-line statements",
       "const n = L * 0.15 | 0; let a;" + Repeated(10, " a = new Uint8Array(n);", "") + " return a.length", 20},
      {"12 case changes of a text of 12.5 %", CaseChanges(12, "0.125"), 20},
      {"6 case changes of a text of 25 %", CaseChanges(6, "0.25"), 20},
      {"6 case changes of a text of 25 % on 8 runtimes", CaseChanges(6, "0.25"), 5, 8},
      {"JSON.stringify of a text of a twelfth", "return JSON.stringify('x'.repeat(L / 12 + 4096 | 0)).length", 10},
      {"JSON.stringify of a text of an eighth", "return JSON.stringify('x'.repeat(L / 8 | 0)).length", 10},
      {"JSON.stringify of a text of a quarter", "return JSON.stringify('x'.repeat(L / 4 | 0)).length", 10},
      {"a kept array of 50 % replaced", "_state.a = null; _state.a = new Uint8Array(L * 0.5 | 0); return 1", 30},
      {"a kept array of 70 % replaced", "_state.a = null; _state.a = new Uint8Array(L * 0.7 | 0); return 1", 30},
      {"a kept filled array of 55 % replaced",
       "_state.a = null; _state.a = new Uint8Array(L * 0.55 | 0).fill(1); return 1", 30},
      {"a kept text of 45 % replaced", "_state.s = null; _state.s = 'x'.repeat(L * 0.45 | 0).toUpperCase(); return 1",
       30},
  };
  for (const std::uint32_t limit : {16u, 32u, 128u}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " at " + std::to_string(limit) + " MiB");
      Limit(limit, row.runtimes);
      const Failures f = RunAtOnce(
          row.runtimes, row.calls, [&](int r) { return Script(row.body, r); }, {limit * kMiB, true});
      EXPECT_EQ(f.count, 0) << "of " << row.calls * row.runtimes << " calls; the first: " << f.first;
    }
  }
}

// Rows that keep more than the limit across statements with a collection
// point between them, in a loop or in `_state`: every call fails with "out
// of memory", and the script's next call, which keeps nothing, succeeds.
TEST_F(HeapLimitTest, WorkKeepingMoreThanTheLimitFailsInEveryCall) {
  struct Row {
    const char* name;
    const char* body;
  } rows[] = {
      {"arrays of an eighth kept in a loop",
       "const a = []; for (let i = 0; i < 12; i++) a.push(new Uint8Array(L / 8 | 0)); return a.length"},
      {"texts of 900 KiB kept in a loop",
       "const a = []; for (let i = 0; i < L * 1.5 / (900 << 10); i++) a.push(String(i % 10).repeat(900 << 10)"
       ".toUpperCase()); return a.length"},
      {"texts of 1000 characters kept in a loop",
       "const a = []; for (let i = 0; i < L * 1.5 / 1000; i++) a.push(('z'.repeat(990) + i).toUpperCase());"
       " return a.length"},
      {"two arrays of 60 % kept across statements, then a loop",
       "const a = new Uint8Array(L * 0.6 | 0); const b = new Uint8Array(L * 0.6 | 0); let s = 0;"
       " for (let i = 0; i < 100000; i++) s += i; return a.length + b.length + s"},
      {"arrays of an eighth kept in _state",
       "_state.k = []; for (let i = 0; i < 12; i++) _state.k.push(new Uint8Array(L / 8 | 0)); return 1"},
      {"an array of 62.5 % kept in _state, two temporaries, then another kept",
       "_state.a = new Uint8Array(L * 0.625 | 0); new Uint8Array(L * 0.3 | 0); new Uint8Array(L * 0.3 | 0);"
       " _state.b = new Uint8Array(L * 0.625 | 0); return 1"},
  };
  for (const std::uint32_t limit : {16u, 32u, 128u}) {
    Limit(limit);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(limit) + " MiB");
      const std::string script = Script(row.body);
      constexpr int kCalls = 3;
      for (int i = 0; i < kCalls; ++i) {
        try {
          vorlet::Run(script, {limit * kMiB, true});
          ADD_FAILURE() << "call " << i << " succeeded";
        } catch (const errors::ResponseError& e) {
          EXPECT_EQ(e.Code, 100040005);
          EXPECT_THAT(e.what(), HasSubstr("out of memory")) << "call " << i;
        }
      }
      EXPECT_GE(vorlet::Run(script, {limit * kMiB, false}).Value.get<int>(), 1);
    }
  }
}

// What one expression takes with no collection point in it, truly held or
// not: the process grows by no more than its ceiling allows (for a lone
// runtime its limit and twice that beyond it), whether the script then
// succeeds or fails.
TEST_F(HeapLimitTest, AMomentsPeakStaysWithinTheCeiling) {
  struct Row {
    const char* name;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"an array literal of 160 case-changed texts of 900 KiB",
       "const s = 'x'.repeat(900 << 10); return [" + Repeated(160, "s.toUpperCase()", ", ") + "].length"},
      {"an array literal of 291 case-changed texts of 900 KiB",
       "const s = 'x'.repeat(900 << 10); return [" + Repeated(291, "s.toUpperCase()", ", ") + "].length"},
      {"a text of the limit concatenated in a loop, flattened by a search",
       "let s = ''; for (let i = 0; i < L / 1024; i++) s += String(i).padStart(1024); return s.indexOf('y')"},
      {"JSON.parse of a text of many strings, 8 times in one expression",
       "const t = JSON.stringify(Array.from({length: L / 2 / 100 | 0}, (_, i) => 'v'.repeat(96) + i));"
       " return [" +
           Repeated(8, "JSON.parse(t)", ", ") + "].length"},
  };
  for (const std::uint32_t limit : {16u, 32u, 64u, 128u}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(limit) + " MiB");
      Limit(limit);  // a lone runtime
      const std::string script = Script(row.body);
      vorlet::Run(script, {limit * kMiB, false});
      const long before = StatusKiB("VmRSS");
      ASSERT_TRUE(ResetPeakRss()) << "the peak RSS cannot be reset";
      int failed = 0;
      for (int i = 0; i < 3; ++i) {
        try {
          vorlet::Run(script, {limit * kMiB, true});
        } catch (const errors::ResponseError& e) {
          ++failed;
          EXPECT_THAT(e.what(), HasSubstr("out of memory"));
        }
      }
      const long grown = StatusKiB("VmHWM") - before;
      std::cout << row.name << " at " << limit << " MiB: " << failed << " of 3 failed, the process grew by "
                << grown / 1024 << " MiB at its peak\n";
      EXPECT_LT(grown, 3 * long{limit} * 1024 + 8 * 1024) << "the process grew by " << grown << " KiB";
      EXPECT_GE(vorlet::Run(script, {limit * kMiB, false}).Value.get<int>(), 1);
    }
  }
}

// One operation that would pass the limit fails before it takes the memory,
// with the engine's "out of memory", and the runtime serves its next call.
TEST_F(HeapLimitTest, TheHeapLimitBoundsWhatAScriptAllocates) {
  Options o = Defaults();
  o.HeapLimit = 64u << 20;
  Configure(o);
  constexpr long kLimitKiB = 64 << 10;
  struct Case {
    const char* name;
    const char* op;  // fails for want of memory
  } cases[] = {
      {"toUpperCase of 2^28 characters", "'x'.repeat(2 ** 28).toUpperCase().length"},
      {"toUpperCase of 2^29 characters", "'x'.repeat(2 ** 29).toUpperCase().length"},
      {"join of 2^27 elements", "new Array(2 ** 27).join('x').length"},
      {"JSON.stringify of 2^17 texts of 1 KiB", "JSON.stringify(new Array(2 ** 17).fill('x'.repeat(1024))).length"},
      {"repeat, kept and searched", "(_state.text = 'x'.repeat(2 ** 28)).indexOf('y')"},
      {"concatenation of a growing text, flattened each time",
       "(() => { let s = 'x'.repeat(2 ** 20); for (;;) { s += s.slice(0, 2 ** 20); s.charCodeAt(s.length - 1) } })()"},
      {"64 Float64Array(1<<21)",
       "(() => { const a = []; for (let i = 0; i < 64; i++) a.push(new Float64Array(1 << 21)); return a.length })()"},
      {"three filled arrays of 30 MiB in one expression",
       "[new Uint8Array(30 << 20).fill(1), new Uint8Array(30 << 20).fill(1), new Uint8Array(30 << 20).fill(1)].length"},
      {"128 filled arrays of 8 MiB",
       "(() => { const a = []; for (let i = 0; i < 128; i++) a.push(new Uint8Array(8 << 20).fill(1)); return a.length "
       "})()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("function handler(fail) { _state.calls = (_state.calls || 0) + 1;") +
                               " return fail ? " + c.op + " : _state.calls }";
    const long before = StatusKiB("VmRSS");
    ASSERT_TRUE(ResetPeakRss()) << "the peak RSS cannot be reset";
    // Every call fails, whatever garbage the one before left.
    constexpr int kCalls = 3;
    for (int i = 0; i < kCalls; ++i) {
      auto err = FailureOf([&] { vorlet::Run(script, {true}); }, c.op);
      EXPECT_EQ(err.Code, 100040005);
      EXPECT_THAT(err.what(), HasSubstr("out of memory"));
    }
    const long grown = StatusKiB("VmHWM") - before;
    std::cout << c.name << ": the process grew by " << grown / 1024 << " MiB at its peak\n";
    // A new runtime with its libraries, and up to the ceiling: the limit and
    // the room beyond it that the lone runtime brings, twice the limit.
    EXPECT_LT(grown, 3 * kLimitKiB + 8 * 1024) << "the process grew by " << grown << " KiB";
    // The same runtime, its state kept.
    EXPECT_EQ(vorlet::Run(script, {false}).Value, kCalls + 1);
    EXPECT_EQ(CachedRuntimes(), 1u);
    Configure(o);  // the next case in a runtime of its own
  }
  // The limit leaves room for a script that stays within it, and for its
  // result's copies.
  EXPECT_EQ(Call("const kept = []; for (let i = 0; i < 4; i++) kept.push(new Uint8Array(1 << 20).fill(1));"
                 " return kept.length"),
            4);
  const ScriptValue text = vorlet::Run("function handler() { return 'x'.repeat(16 << 20) }", {});
  EXPECT_EQ(text.Value.get_ref<const std::string&>().size(), 16u << 20);
  EXPECT_EQ(text.Text.size(), 16u << 20);
}

// Scripts that stay within the limit never fail for want of memory, however
// many runtimes are busy at once and however much garbage they leave: a
// fresh runtime holds under 4 MiB, and each call leaves what it took as
// garbage, in large blocks, in loops or several at once with no interrupt
// between them.
TEST_F(HeapLimitTest, ScriptsWithinTheLimitDoNotRunOutOfMemory) {
  struct Case {
    const char* name;
    const char* body;
    std::uint32_t limit_mib;
    int runtimes;
    int calls;  // of each runtime
  } cases[] = {
      {"an array and a join on 8 runtimes at once",
       "const a = []; for (let i = 0; i < 400000; i++) a.push(i);"
       " const parts = []; for (let i = 0; i < 300; i++) parts.push('part ' + i); return a.length + "
       "parts.join(',').length",
       128, 8, 150},
      {"a dropped Uint8Array of 16 MiB a call", "return new Uint8Array(16 << 20).length", 128, 1, 1000},
      {"a dropped Uint8Array of 4 MiB a call", "return new Uint8Array(4 << 20).length", 128, 1, 1000},
      {"a dropped Buffer.alloc of 2 MiB a call", "return Buffer.alloc(2 << 20).length", 128, 1, 1000},
      {"dropped Uint8Arrays of 40 MiB in one expression",
       "return (new Uint8Array(40 << 20), new Uint8Array(40 << 20), new Uint8Array(40 << 20)).length +"
       " new Uint8Array(40 << 20).length",
       128, 1, 50},
      {"dropped arrays of 8 MiB in a loop",
       "let n = 0; for (let i = 0; i < 64; i++) n += new Uint8Array(8 << 20).length; return n", 128, 1, 20},
      {"dropped texts of 8 MiB in a loop",
       "let n = 0; for (let i = 0; i < 10; i++) n += 'y'.repeat(8 << 20).toUpperCase().length; return n", 128, 1, 4},
      {"a dropped Uint8Array of a quarter of the limit a call", "return new Uint8Array(32 << 20).length", 128, 2,
       300},
      {"three dropped Uint8Arrays of a sixth of the limit in one expression",
       "const n = 21.3 * (1 << 20) | 0; return new Uint8Array(n).length + new Uint8Array(n).length +"
       " new Uint8Array(n).length",
       128, 2, 300},
      {"five dropped Uint8Arrays of an eighth of the limit in one expression",
       "const n = 16 << 20; return new Uint8Array(n).length + new Uint8Array(n).length + new Uint8Array(n).length +"
       " new Uint8Array(n).length + new Uint8Array(n).length",
       128, 2, 300},
      {"a dropped Uint8Array of a quarter of the limit a call, at 32 MiB", "return new Uint8Array(8 << 20).length", 32,
       2, 300},
      {"three dropped Uint8Arrays of a sixth of the limit in one expression, at 32 MiB",
       "const n = 5.3 * (1 << 20) | 0; return new Uint8Array(n).length + new Uint8Array(n).length +"
       " new Uint8Array(n).length",
       32, 2, 300},
      {"five dropped Uint8Arrays of an eighth of the limit in one expression, at 32 MiB",
       "const n = 4 << 20; return new Uint8Array(n).length + new Uint8Array(n).length + new Uint8Array(n).length +"
       " new Uint8Array(n).length + new Uint8Array(n).length",
       32, 2, 300},
      {"three case changes of a 4 MiB text, at 32 MiB",
       "return 'x'.repeat(4 << 20).toUpperCase().toLowerCase().toUpperCase().length", 32, 2, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    o.HeapLimit = c.limit_mib << 20;
    Configure(o);
    const Failures f = RunAtOnce(
        c.runtimes, c.calls,
        [&](int r) { return "function handler() { /* " + std::to_string(r) + " */ " + c.body + " }"; }, {});
    EXPECT_EQ(f.count, 0) << "of " << c.runtimes * c.calls << " calls; the first: " << f.first;
  }
}

// A call that ends within its limit leaves its garbage to the next one: a
// large reservation that meets it collects before it is refused.
TEST_F(HeapLimitTest, ALargeReservationCollectsTheLastCallsGarbageFirst) {
  for (const std::uint32_t limit : {16u, 32u, 64u}) {
    Limit(limit);
    for (const char* share : {"L / 4", "L * 0.3", "L / 3"}) {
      SCOPED_TRACE(std::string("JSON.stringify of a text of ") + share + " at " + std::to_string(limit) + " MiB");
      const std::string body = std::string("return JSON.stringify('x'.repeat(") + share + " | 0)).length";
      const Failures f = RunAtOnce(
          1, 10, [&](int) { return Script(body, limit); }, {limit * kMiB, true});
      EXPECT_EQ(f.count, 0) << "of 10 calls; the first: " << f.first;
    }
  }
}

// The engine frees dead array buffers on its helper threads after a
// collection returns, later the busier they are: a script whose live data
// stays within the limit (at most 0.91 of it) while it drops large arrays
// never fails, however many runtimes share the helpers (where the
// runtimes' total fits them).
TEST_F(HeapLimitTest, WhatTheEngineFreesInTheBackgroundIsNotHeld) {
  const std::string body =
      "const k = new Uint8Array(L * 0.5 | 0); for (let i = 0; i < 3; i++) new Uint8Array(L * 0.3 | 0);"
      " for (let i = 0; i < 4; i++) new Uint8Array(L / 4 | 0); return k.length";
  for (const std::uint32_t limit : {16u, 32u}) {
    for (const int runtimes : {1, 4, 8, 32}) {
      SCOPED_TRACE(std::to_string(runtimes) + " runtimes at " + std::to_string(limit) + " MiB");
      Limit(limit, runtimes);
      const int calls = std::max(30, 240 / runtimes);
      const Failures f = RunAtOnce(
          runtimes, calls, [&](int r) { return Script(body, r); }, {limit * kMiB, true});
      EXPECT_EQ(f.count, 0) << "of " << runtimes * calls << " calls; the first: " << f.first;
    }
  }
}

// Idle runtimes lend no room: beside 29 of them, each keeping a tenth of
// its limit, a script that holds six limits in one expression fails in
// every call with its own limit's text, its runtime serving the next call,
// and a script that keeps most of its limit succeeds in every call.
TEST_F(HeapLimitTest, IdleRuntimesBesideLendNoRoom) {
  constexpr std::uint32_t kLimit = 16;
  Limit(kLimit);
  for (int r = 1; r <= 29; ++r) {
    vorlet::Run(Script("_state.k = new Uint8Array(L / 10 | 0).fill(1); return 1", r), {kLimit * kMiB, true});
  }
  const std::string six = Script("const s = 'x'.repeat(900 << 10); return [" +
                                 Repeated(110, "s.toUpperCase()", ", ") + "].length");
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    const auto err = FailureOf([&] { vorlet::Run(six, {kLimit * kMiB, true}); }, "six limits held");
    EXPECT_EQ(err.Code, 100040005);
    EXPECT_THAT(err.what(), HasSubstr("out of memory"));
    EXPECT_THAT(err.what(), Not(HasSubstr("total")));
  }
  EXPECT_EQ(vorlet::Run(six, {kLimit * kMiB, false}).Value, kCalls + 1);
  const std::string most = Script("_state.a = null; _state.a = new Uint8Array(L * 0.6 | 0).fill(1); return 1", 30);
  const Failures f = RunAtOnce(
      1, 20, [&](int) { return most; }, {kLimit * kMiB, true});
  EXPECT_EQ(f.count, 0) << "of 20 calls; the first: " << f.first;
  EXPECT_EQ(CachedRuntimes(), 31u);
}

// Runtimes each within their limit but together past the runtimes' total:
// the script that meets the total fails with the total's text and its
// runtime serves its next call; once another runtime has dropped what it
// kept, the script succeeds. At once, some calls fail, all with the
// total's text, the process grows by little more than the total, and
// every runtime serves its next call.
TEST_F(HeapLimitTest, TheRuntimesTogetherHoldNoMoreThanTheirTotal) {
  constexpr std::uint32_t kLimit = 32;
  Options o = Defaults();
  o.HeapLimit = kLimit * kMiB;
  o.HeapTotal = 48 * kMiB;
  Configure(o);
  const std::string total_text = "out of memory: the scripts' total of 48 MiB is in use";
  // Keeps `keep` of the limit in `_state` (0: nothing).
  const auto keeper = [](int r) {
    return "function handler(L, keep) { /* " + std::to_string(r) +
           " */ _state.calls = (_state.calls || 0) + 1; _state.k = null;"
           " if (keep) _state.k = new Uint8Array(L * keep | 0).fill(1); return _state.calls }";
  };
  const std::vector<Value> keep = {kLimit * kMiB, 0.6};
  const std::vector<Value> none = {kLimit * kMiB, 0};
  EXPECT_EQ(vorlet::Run(keeper(0), keep).Value, 1);
  EXPECT_EQ(vorlet::Run(keeper(1), keep).Value, 1);
  const auto err = FailureOf([&] { vorlet::Run(keeper(2), keep); }, "past the total");
  EXPECT_EQ(err.Code, 100040005);
  EXPECT_THAT(err.what(), HasSubstr(total_text));
  EXPECT_EQ(vorlet::Run(keeper(2), none).Value, 2) << "the runtime serves its next call";
  EXPECT_EQ(vorlet::Run(keeper(0), none).Value, 2);
  // Idle, the runtime that dropped its array gives it back at its next
  // collection.
  std::string last;
  for (int i = 0; i < 100; ++i) {
    try {
      vorlet::Run(keeper(2), keep);
      last.clear();
      break;
    } catch (const errors::ResponseError& e) {
      last = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(last, "") << "what one runtime dropped never came back to the total";

  Configure(o);
  const std::string body = "const a = new Uint8Array(L * 0.4 | 0).fill(1); apilib.SleepMill(30); return a.length";
  constexpr int kRuntimes = 8;
  for (int r = 0; r < kRuntimes; ++r) vorlet::Run(Script(body, r), {kLimit * kMiB, false});
  const long before = StatusKiB("VmRSS");
  ASSERT_TRUE(ResetPeakRss()) << "the peak RSS cannot be reset";
  const Failures f = RunAtOnce(
      kRuntimes, 10, [&](int r) { return Script(body, r); }, {kLimit * kMiB, true});
  const long grown = StatusKiB("VmHWM") - before;
  std::cout << f.count << " of " << kRuntimes * 10 << " calls failed; the process grew by " << grown / 1024
            << " MiB at its peak\n";
  EXPECT_GT(f.count, 0);
  EXPECT_THAT(f.texts, Each(HasSubstr(total_text)));
  EXPECT_LT(grown, (48 + 16) * 1024) << "the process grew by " << grown << " KiB";
  for (int r = 0; r < kRuntimes; ++r) {
    EXPECT_EQ(vorlet::Run(Script(body, r), {kLimit * kMiB, false}).Value.get<int>(), 12) << "runtime " << r;
  }
}

// Regular expressions whose compilation takes far more than the limit: the
// engine's compiler cannot fail an allocation safely, so the limit lets its
// blocks through; the script may fail (for want of memory, or of stack for
// the compiler), the process lives. Each shape runs in a child process.
TEST_F(HeapLimitTest, ALargeRegularExpressionNeverEndsTheProcess) {
  constexpr const char* kChild = "VORLET_HEAP_LIMIT_REGEXP";
  struct Row {
    const char* name;
    const char* body;  // of the handler of n
  } rows[] = {
      {"an alternation of n words", "return new RegExp(list.join('|')).test('zz')"},
      {"an alternation of n words, case-insensitive and Unicode", "return new RegExp(list.join('|'), 'iu').test('zz')"},
      {"a search by a text of n words", "return 'zz'.search(list.join('|'))"},
      {"a class of n words", "return new RegExp('[' + list.join('') + ']+$').test('zz')"},
  };
  if (const char* child = std::getenv(kChild)) {
    const std::uint32_t limit = std::atoi(child);
    const int n = std::atoi(std::strchr(child, ':') + 1);
    const Row& row = rows[std::atoi(std::strrchr(child, ':') + 1)];
    Limit(limit);
    const std::string script = std::string("function handler(n) { const list = [];") +
                               " for (let i = 0; i < n; i++) list.push('w' + i); " + row.body + " }";
    try {
      vorlet::Run(script, {n});
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.Code, 100040005) << e.what();
    }
    EXPECT_EQ(vorlet::Run("function handler() { return 1 }", {}).Value, 1);
    return;
  }
  struct Run {
    int limit;
    int n;
    std::size_t row;
  } runs[] = {{32, 170000, 0}, {32, 300000, 0}, {32, 300000, 1}, {32, 300000, 2}, {32, 300000, 3},
              {128, 700000, 0}, {128, 700000, 2}, {128, 700000, 3}};
  for (const auto& [limit, n, r] : runs) {
    SCOPED_TRACE(std::string(rows[r].name) + " of " + std::to_string(n) + " at " + std::to_string(limit) + " MiB");
    EXPECT_EQ(RunInChild({std::string(kChild) + "=" + std::to_string(limit) + ":" + std::to_string(n) + ":" +
                          std::to_string(r)}),
              "");
  }
}

}  // namespace
}  // namespace service::flow::vorlet
