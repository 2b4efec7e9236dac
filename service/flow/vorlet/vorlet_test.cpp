#include "service/flow/vorlet/vorlet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace service::flow::vorlet {
namespace {

using json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock the tests move by hand.
struct FakeClock {
  std::atomic<std::int64_t> ms{0};
  util::expcache::NowFunc Func() {
    return [this] { return util::expcache::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

class VorletTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(Defaults()); }
  void TearDown() override { Configure(Options{}); }

  Options Defaults() {
    Options o;
    o.Now = clock.Func();
    o.CleanupInterval = std::chrono::milliseconds(0);
    return o;
  }

  static Value Call(const std::string& body, std::vector<Value> args = {}) {
    return vorlet::Run("function handler(a, b) {" + body + "}", args).Value;
  }

  // The error a run fails with.
  static errors::ResponseError Failure(const std::string& script, std::vector<Value> args = {}) {
    return FailureOf([&] { vorlet::Run(script, args); }, script);
  }
  static errors::ResponseError FailureOf(const std::function<void()>& run, const std::string& what) {
    try {
      run();
    } catch (const errors::ResponseError& e) {
      return e;
    }
    ADD_FAILURE() << "no error from: " << what;
    return {};
  }

  FakeClock clock;
};

TEST_F(VorletTest, LibrariesAndAliasesAreGlobals) {
  const std::pair<const char*, Value> cases[] = {
      {"return typeof bcd.encode", "function"},
      {"return Buffer.isBuffer(Buffer.from('ab')) && Buffer.from('ab').toString('hex')", "6162"},
      {"return _ === lodash && _.chunk([1, 2, 3], 2)", Value::parse("[[1,2],[3]]")},
      {"return CryptoJS === cryptoJs && CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"return moment.utc(0).format('YYYY-MM-DD')", "1970-01-01"},
      {"return xmlJs.js2xml({a: {_text: 'x'}}, {compact: true})", "<a>x</a>"},
      {"return formulajs === formulajsformulajs && formulajs.SUM([1, 2, 3])", 6},
      {"return iconv === iconvLite && iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')", "你"},
      {"return [typeof apilib.SleepMill, typeof logger.Info, typeof crc.checksum16]",
       Value::parse(R"(["function","function","function"])")},
      {"return require('util').format('%s=%d %j %%', 'a', 1, {b: 2}, 'rest')", "a=1 {\"b\":2} % rest"},
      {"return typeof require('console').log", "function"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(Call(body), want) << body;
}

TEST_F(VorletTest, RequireServesOnlyBuiltInModules) {
  for (const char* name : {"fs", "./packages/lodash.js", "/etc/passwd", "lodash"}) {
    auto err = Failure(std::string("function handler() { return require('") + name + "') }");
    EXPECT_EQ(err.Code, 100040005) << name;
    EXPECT_THAT(err.what(), HasSubstr("Cannot find module")) << name;
  }
}

TEST_F(VorletTest, ResultsArePlainValuesWithTheirTextForm) {
  const std::tuple<const char*, Value, const char*> cases[] = {
      {"1 + 2", 3, "3"},
      {"7 / 2", 3.5, "3.5"},
      {"2 ** 53", Value(std::int64_t{9007199254740992}), "9007199254740992"},
      {"2 ** 60", 1152921504606846976.0, "1152921504606847000"},
      {"1 < 2", true, "true"},
      {"undefined", nullptr, "undefined"},
      {"null", nullptr, "null"},
      {"'x' + 1", "x1", "x1"},
      {"[1, 'a', [true]]", Value::parse(R"([1,"a",[true]])"), "1,a,true"},
      {"({b: {c: 1.5}, a: null})", Value::parse(R"({"a":null,"b":{"c":1.5}})"), "[object Object]"},
      {"new Date(0)", "1970-01-01T00:00:00.000Z", nullptr},
      {"(function () {})", nullptr, nullptr},
      {"(() => { const o = {}; o.self = o; return o })()", Value::parse(R"({"self":null})"), nullptr},
  };
  for (const auto& [expr, want, text] : cases) {
    auto v = vorlet::Run(std::string("function handler() { return ") + expr + " }", {});
    EXPECT_EQ(v.Value, want) << expr;
    if (text) {
      EXPECT_EQ(v.Text, text) << expr;
    }
  }
}

TEST_F(VorletTest, ArgumentsArriveAsScriptValues) {
  Value param = Value::parse(R"({"n": 2, "s": "x", "list": [1, 2], "m": {"k": true}, "none": null})");
  EXPECT_EQ(vorlet::Run("function handler(p) { with (p) { return [n + 1, s + n, list.length, m.k, none] } }",
                        {param})
                .Value,
            Value::parse(R"([3,"x2",2,true,null])"));
}

TEST_F(VorletTest, OneRuntimePerScriptKeepsItsState) {
  const std::string script =
      "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
      "function handler() { _state.n = (_state.n || 0) + 1; count = (typeof count === 'number' ? count : 0) + 1;"
      " return [_state.n, count, runs] }";
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[1,1,1]"));
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[2,2,1]"));
  // One byte more is another script with another runtime.
  EXPECT_EQ(vorlet::Run(script + " ", {}).Value, Value::parse("[1,1,1]"));
  EXPECT_EQ(CachedRuntimes(), 2u);

  // Just inside the lifetime the runtime stays, and the use renews it.
  clock.ms += 5 * 60 * 1000 - 1;
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[3,3,1]"));
  // Past it a new runtime runs the script's top level again with an empty _state.
  clock.ms += 5 * 60 * 1000;
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[1,1,1]"));
}

TEST_F(VorletTest, AFullCacheDropsTheLeastRecentlyUsedRuntime) {
  Options o = Defaults();
  o.MaxRuntimes = 2;
  Configure(o);
  // Each script counts its runs in its runtime's _state; a fresh runtime starts at 1.
  auto run = [](const std::string& name) {
    return vorlet::Run("function handler() { _state.n = (_state.n || 0) + 1; return '" + name + "' + _state.n }", {})
        .Value;
  };
  EXPECT_EQ(run("a"), "a1");
  EXPECT_EQ(run("b"), "b1");
  // A use makes "a" the more recent one, although it was made first.
  EXPECT_EQ(run("a"), "a2");
  EXPECT_EQ(run("c"), "c1");
  EXPECT_EQ(CachedRuntimes(), 2u);
  EXPECT_EQ(run("a"), "a3");
  EXPECT_EQ(run("c"), "c2");
  // "b" was dropped: it comes back in a new runtime, and "a" (now the least recent) goes.
  EXPECT_EQ(run("b"), "b1");
  EXPECT_EQ(run("c"), "c3");
  EXPECT_EQ(run("a"), "a1");
  EXPECT_EQ(CachedRuntimes(), 2u);
}

TEST_F(VorletTest, ExpiredRuntimesAreReleasedByTheCleanUp) {
  Options o = Defaults();
  o.CleanupInterval = std::chrono::milliseconds(1);
  Configure(o);
  vorlet::Run("function handler() { return 1 }", {});
  EXPECT_EQ(CachedRuntimes(), 1u);
  clock.ms += 5 * 60 * 1000 + 1;
  for (int i = 0; i < 5000 && CachedRuntimes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(CachedRuntimes(), 0u) << "the clean-up did not remove the expired runtime within 5 s";
}

TEST_F(VorletTest, FailuresAreResponseErrorsWithStatus400) {
  struct Case {
    const char* script;
    int code;
    const char* text;
  } cases[] = {
      {"var x = 1;", 100040004, "脚本函数handler未找到"},
      {"var handler = 5;", 100040004, "脚本函数handler未找到"},
      {"function handler( {", 100040003, "SyntaxError"},
      {"throw new Error('top')", 100040003, "Error: top"},
      {"function handler() { throw new Error('boom') }", 100040005, "Error: boom"},
      {"function handler() { throw 'plain' }", 100040005, "plain"},
      {"function handler() { return undefinedName }", 100040005, "ReferenceError"},
  };
  for (const auto& c : cases) {
    auto err = Failure(c.script);
    EXPECT_EQ(err.Code, c.code) << c.script;
    EXPECT_EQ(err.StatusCode, 400) << c.script;
    EXPECT_THAT(err.what(), StartsWith(c.text)) << c.script;
  }
  EXPECT_EQ(Failure("var y = 1;").Message, "脚本函数handler未找到");
  EXPECT_EQ(Failure("function handler() { throw new Error('boom') }").Message, "");
}

TEST_F(VorletTest, FailedScriptsAreNotCachedAndFailedCallsKeepTheirRuntime) {
  const std::string no_handler = "_state.runs = 1; var seen = typeof seen;";
  Failure(no_handler);
  Failure(no_handler);
  EXPECT_EQ(CachedRuntimes(), 0u);

  const std::string throws = "function handler(x) { _state.n = (_state.n || 0) + 1; if (x) throw 1; return _state.n }";
  Failure(throws, {true});
  EXPECT_EQ(CachedRuntimes(), 1u);
  EXPECT_EQ(vorlet::Run(throws, {false}).Value, 2);
}

TEST_F(VorletTest, ChangedScriptUnderOneIdRunsInTheSameRuntime) {
  EXPECT_EQ(RunByIdAndScript("id", "var old = 'kept'; function handler() { return 1 }", {}).Value, 1);
  EXPECT_EQ(RunByIdAndScript("id", "function handler() { return old }", {}).Value, "kept");
  // A changed script that fails keeps the previous handler.
  EXPECT_THROW(RunByIdAndScript("id", "function handler( {", {}), errors::ResponseError);
  EXPECT_EQ(GetJsVm("id", "function handler() { return old }")->Script(), "function handler() { return old }");
  EXPECT_EQ(CachedRuntimes(), 1u);
}

TEST_F(VorletTest, ARunawayScriptIsStoppedAndTheRuntimeRecovers) {
  Options o = Defaults();
  o.HandlerTimeout = std::chrono::milliseconds(200);
  Configure(o);
  const std::string script =
      "function handler(spin) { _state.n = (_state.n || 0) + 1;"
      " if (spin === 1) { try { while (true) {} } finally { _state.cleaned = true } }"
      " if (spin === 2) { apilib.SleepMill(1e12) }"
      " return [_state.n, !!_state.cleaned] }";
  for (int spin : {1, 2}) {
    try {
      vorlet::Run(script, {spin});
      ADD_FAILURE() << "not stopped: " << spin;
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.Code, 100040005);
      EXPECT_EQ(e.StatusCode, 400);
      EXPECT_THAT(e.what(), HasSubstr("脚本执行超时"));
    }
  }
  EXPECT_EQ(vorlet::Run(script, {0}).Value, Value::parse("[3,false]"));
  EXPECT_THAT(Failure("while (true) {}").what(), HasSubstr("脚本执行超时"));
}

TEST_F(VorletTest, SleepMillReturnsAtOnceForZeroOrLess) {
  EXPECT_EQ(Call("apilib.SleepMill(0); apilib.SleepMill(-5); apilib.SleepMill(1.5); return 1"), 1);
}

TEST_F(VorletTest, ARuntimeStaysWithinItsHeapLimit) {
  Options o = Defaults();
  o.HeapLimit = 1u << 20;  // less than the libraries take
  Configure(o);
  auto err = Failure("function handler() { return 1 }");
  EXPECT_EQ(err.Code, 100040002);
  EXPECT_THAT(err.what(), HasSubstr("out of memory"));
  EXPECT_EQ(CachedRuntimes(), 0u);
  Configure(Defaults());
  EXPECT_EQ(Call("return 1"), 1);
}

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

// One operation that would pass the limit fails before it takes the memory,
// with the engine's "out of memory", and the runtime serves its next call.
TEST_F(VorletTest, TheHeapLimitBoundsWhatAScriptAllocates) {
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
      {"concatenation in a loop, then searched",
       "(() => { let s = ''; for (let i = 0; i < 2 ** 16; i++) s += String(i).padStart(1024); return s.indexOf('y') "
       "})()"},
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
    // A new runtime with its libraries, and up to the limit.
    EXPECT_LT(grown, 2 * kLimitKiB) << "the process grew by " << grown << " KiB";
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
// fresh runtime holds under 2 MiB, and each call leaves what it took as
// garbage, in blocks larger than the room above the ledger's mark or several
// at once with no interrupt between them.
TEST_F(VorletTest, ScriptsWithinTheLimitDoNotRunOutOfMemory) {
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
    std::atomic<int> failed{0};
    std::string first_failure;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int r = 0; r < c.runtimes; ++r) {
      // One runtime per script text.
      const std::string script = "function handler() { /* " + std::to_string(r) + " */ " + c.body + " }";
      threads.emplace_back([&, script] {
        for (int i = 0; i < c.calls; ++i) {
          try {
            vorlet::Run(script, {});
          } catch (const std::exception& e) {
            if (failed++ == 0) {
              std::lock_guard lock(mu);
              first_failure = e.what();
            }
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << "of " << c.runtimes * c.calls << " calls; the first: " << first_failure;
  }
}

TEST_F(VorletTest, ACallEndsByItsCallersDeadline) {
  Options o = Defaults();
  o.HandlerTimeout = std::chrono::seconds(5);
  Configure(o);
  auto soon = [] { return std::chrono::system_clock::now() + std::chrono::milliseconds(200); };
  const std::string spin = "function handler() { while (true) {} }";
  GetJsVm("spin", spin);  // built without a deadline: the deadline then bounds only the call
  struct Case {
    const char* name;
    std::function<void()> run;
    int code;
  } cases[] = {
      {"the handler", [&] { RunByIdAndScript("spin", spin, {}, soon()); }, 100040005},
      {"the script's top level", [&] { vorlet::Run("while (true) {}", {}, soon()); }, 100040003},
      {"a deadline already passed",
       [&] { vorlet::Run("function handler() { return 1 }", {}, std::chrono::system_clock::now()); }, 100040003},
  };
  for (const Case& c : cases) {
    auto err = FailureOf(c.run, c.name);
    EXPECT_EQ(err.Code, c.code) << c.name;
    EXPECT_THAT(err.what(), HasSubstr("context deadline exceeded")) << c.name;
  }

  // Waiting for the runtime, which another call holds, counts too.
  const std::string script = "function handler() { return 1 }";
  auto entry = GetJsVm("busy", script);
  std::unique_lock held(entry->lock);
  auto waiting = std::async(std::launch::async, [&] {
    return FailureOf([&] { RunByIdAndScript("busy", script, {}, soon()); }, "waiting for the runtime");
  });
  const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(ended) << "the call waited for the runtime past its deadline";
  auto err = waiting.get();
  EXPECT_EQ(err.Code, 100040005);
  EXPECT_THAT(err.what(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ(RunByIdAndScript("busy", script, {}, soon()).Value, 1);
}

TEST_F(VorletTest, CallsOfOneScriptRunOneAfterTheOther) {
  const std::string script =
      "function handler() { const n = (_state.n || 0); apilib.SleepMill(1); _state.n = n + 1; return _state.n }";
  vorlet::Run(script, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) vorlet::Run(script, {});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(vorlet::Run(script, {}).Value, 42);
}

TEST_F(VorletTest, ScriptLoggerWritesOneLineOfItsOperands) {
  ::testing::internal::CaptureStderr();
  Call("logger.Info('text', 12, true); return 0");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("text 12 true"));
}

TEST_F(VorletTest, SetObjSetsAGlobal) {
  auto vm = GetJsVm("set-obj", "function handler() { return injected }");
  vm->SetObj("injected", Value::parse(R"({"a": [1]})"));
  EXPECT_EQ(RunByIdAndScript("set-obj", "function handler() { return injected }", {}).Value,
            Value::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace service::flow::vorlet
