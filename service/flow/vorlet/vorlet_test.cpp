/*
 * Runs scripts through the public calls of the runtime and checks what they see and return, how
 * runtimes are cached, and how failing, runaway and oversized scripts end. The fixture
 * reconfigures the process-wide state around each test, so a test starts with an empty cache whose
 * clock stands still until the test moves it. Call and Failure go through vorlet::Run, which picks
 * the runtime by the script's text; tests that need one runtime for several texts, or its lock,
 * use an explicit id. Several scripts count in _state, so the number they return shows whether a
 * runtime was reused or made anew. Time budgets and deadlines run on real time, not on the fake
 * clock.
 */
#include "service/flow/vorlet/vorlet.h"

#include "service/flow/vorlet/failure_of_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace service::flow::vorlet {
namespace {

using json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock the tests move by hand.
struct FakeClock {
  // Atomic because the cache may read the clock from another thread while a test moves it.
  std::atomic<std::int64_t> ms{0};
  // The function keeps a pointer to this clock, so the clock must outlive the cache that was
  // configured with it.
  util::expcache::NowFunc Func() {
    return [this] { return util::expcache::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

class VorletTest : public ::testing::Test {
 protected:
  // Configure swaps in a new cache, so runtimes of an earlier test are not found here.
  void SetUp() override { Configure(Defaults()); }
  // Replaces the cache that reads `clock` before the fixture, and the clock with it, is destroyed.
  void TearDown() override { Configure(Options{}); }

  // A zero interval is also what DropCachedRuntimes uses for a cache without clean-up. Tests
  // change single fields of the result and call Configure again, which empties the cache.
  Options Defaults() {
    Options o;
    o.Now = clock.Func();
    o.CleanupInterval = std::chrono::milliseconds(0);
    return o;
  }

  // The same body gives the same script text and so the same cached runtime within a test.
  // Arguments left out are undefined in the script.
  static Value Call(const std::string& body, std::vector<Value> args = {}) {
    return vorlet::Run("function handler(a, b) {" + body + "}", args).Value;
  }

  // The error a run fails with.
  static errors::ResponseError Failure(const std::string& script, std::vector<Value> args = {}) {
    return FailureOf([&] { vorlet::Run(script, args); }, script);
  }

  FakeClock clock;
};

TEST_F(VorletTest, LibrariesAndAliasesAreGlobals) {
  // The comparisons with === show that an alias is the same object as the library, not a second
  // copy. In the format case %s, %d and %j take one operand each, %% gives a percent sign, and the
  // operand left over is appended after a space.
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
  // lodash is a global but not a module, so even its plain name is refused. The call to require
  // stands inside the handler, hence the code of a failed call and not of a failed load.
  for (const char* name : {"fs", "./packages/lodash.js", "/etc/passwd", "lodash"}) {
    auto err = Failure(std::string("function handler() { return require('") + name + "') }");
    EXPECT_EQ(err.Code, 100040005) << name;
    EXPECT_THAT(err.what(), HasSubstr("Cannot find module")) << name;
  }
}

TEST_F(VorletTest, ResultsArePlainValuesWithTheirTextForm) {
  // 2 ** 53 is the last whole number that arrives as an integer; 2 ** 60 arrives as a double, and
  // its text has JavaScript's shortest digits. A null text means that the text form is not
  // compared; a Date's would depend on the local time zone. An object that contains itself gets
  // null at the inner place.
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
  // `with` is a syntax error in strict code, so this also shows that scripts run non-strict. With
  // n = 2 and s = "x" the sums are 3 and "x2".
  EXPECT_EQ(vorlet::Run("function handler(p) { with (p) { return [n + 1, s + n, list.length, m.k, none] } }",
                        {param})
                .Value,
            Value::parse(R"([3,"x2",2,true,null])"));
}

TEST_F(VorletTest, OneRuntimePerScriptKeepsItsState) {
  // Three counters with different lifetimes: `runs` grows when the top level runs, while _state.n
  // and the undeclared global `count` grow with each handler call in the same runtime.
  const std::string script =
      "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
      "function handler() { _state.n = (_state.n || 0) + 1; count = (typeof count === 'number' ? count : 0) + 1;"
      " return [_state.n, count, runs] }";
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[1,1,1]"));
  // A cache hit with unchanged text calls the handler without loading the script again, so `runs`
  // stays 1.
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[2,2,1]"));
  // One byte more is another script with another runtime.
  EXPECT_EQ(vorlet::Run(script + " ", {}).Value, Value::parse("[1,1,1]"));
  EXPECT_EQ(CachedRuntimes(), 2u);

  // Just inside the lifetime the runtime stays, and the use renews it.
  clock.ms += 5 * 60 * 1000 - 1;
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[3,3,1]"));
  // Past it a new runtime runs the script's top level again with an empty _state.
  clock.ms += 5 * 60 * 1000;
  // The last use was at 299999 ms and the clock is now at 599999 ms. The age equals the lifetime
  // of 300000 ms exactly, which already counts as expired.
  EXPECT_EQ(vorlet::Run(script, {}).Value, Value::parse("[1,1,1]"));
}

TEST_F(VorletTest, AFullCacheDropsTheLeastRecentlyUsedRuntime) {
  Options o = Defaults();
  o.MaxRuntimes = 2;
  Configure(o);
  // Each script counts its runs in its runtime's _state; a fresh runtime starts at 1.
  auto run = [](const std::string& name) {
    // The name is part of the script's text, so each name has a runtime of its own.
    return vorlet::Run("function handler() { _state.n = (_state.n || 0) + 1; return '" + name + "' + _state.n }", {})
        .Value;
  };
  EXPECT_EQ(run("a"), "a1");
  EXPECT_EQ(run("b"), "b1");
  // A use makes "a" the more recent one, although it was made first.
  EXPECT_EQ(run("a"), "a2");
  // The bound is 2 and "b" was used longest ago, so making "c" drops "b".
  EXPECT_EQ(run("c"), "c1");
  EXPECT_EQ(CachedRuntimes(), 2u);
  EXPECT_EQ(run("a"), "a3");
  EXPECT_EQ(run("c"), "c2");
  // "b" was dropped: it comes back in a new runtime, and "a" (now the least recent) goes.
  EXPECT_EQ(run("b"), "b1");
  EXPECT_EQ(run("c"), "c3");
  // After "b1" and "c3" the older entry is "b", so the return of "a" drops "b" and starts counting
  // at 1.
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
  // The clean-up wakes in real time but judges age by the fake clock. No script runs in this loop,
  // so the removal has to come from the clean-up itself.
  for (int i = 0; i < 5000 && CachedRuntimes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(CachedRuntimes(), 0u) << "the clean-up did not remove the expired runtime within 5 s";
}

TEST_F(VorletTest, FailuresAreResponseErrorsWithStatus400) {
  // The code tells the stage: 100040003 for compiling or running the top level, 100040004 for a
  // missing handler function, 100040005 for the call. `text` is only the start of the message,
  // since the engine may add a position.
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
  // Message is filled for the missing handler, but stays empty for an error thrown by a script,
  // whose text is found in what().
  EXPECT_EQ(Failure("var y = 1;").Message, "脚本函数handler未找到");
  EXPECT_EQ(Failure("function handler() { throw new Error('boom') }").Message, "");
}

// A thrown value with no usable text is described by the engine; a time-out
// while making the text keeps its own; a thrown text is cut to a bound.
TEST_F(VorletTest, ErrorTextsAreNeverEmptyAndStayBounded) {
  Options o = Defaults();
  // Short, because the case with an endless toString uses up the whole budget before it ends.
  o.HandlerTimeout = std::chrono::milliseconds(300);
  Configure(o);
  const struct {
    const char* thrown;
    const char* text;
  } cases[] = {
      {"Symbol('boom')", "Symbol(boom)"},
      {"{ toString() { throw 1 } }", "uncaught exception: Object"},
      {"{ toString() { throw Symbol('inner') } }", "uncaught exception: Object"},
      {"{ toString() { for (;;) {} } }", "脚本执行超时"},
      {"Object.create(null)", "uncaught exception: Object"},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("function handler() { throw ") + c.thrown + " }";
    const auto err = Failure(script);
    EXPECT_EQ(err.Code, 100040005) << c.thrown;
    EXPECT_THAT(err.what(), HasSubstr(c.text)) << c.thrown;
  }
  // 8 << 20 is 8388608 characters, well within the default heap limit, so the thrown text itself
  // arrives and is cut to at most 8192 bytes.
  const auto err = Failure("function handler() { throw 'x'.repeat(8 << 20) }");
  EXPECT_THAT(err.what(), StartsWith("xxxx"));
  EXPECT_LE(std::string(err.what()).size(), 8192u);
}

TEST_F(VorletTest, FailedScriptsAreNotCachedAndFailedCallsKeepTheirRuntime) {
  // Loading throws before the entry is put into the cache, so neither attempt leaves a runtime
  // behind.
  const std::string no_handler = "_state.runs = 1; var seen = typeof seen;";
  Failure(no_handler);
  Failure(no_handler);
  EXPECT_EQ(CachedRuntimes(), 0u);

  const std::string throws = "function handler(x) { _state.n = (_state.n || 0) + 1; if (x) throw 1; return _state.n }";
  Failure(throws, {true});
  EXPECT_EQ(CachedRuntimes(), 1u);
  // The failed call raised _state.n to 1 before it threw, and the runtime was kept, so this call
  // returns 2. A runtime is dropped after a failure only if it is broken by running out of memory.
  EXPECT_EQ(vorlet::Run(throws, {false}).Value, 2);
}

TEST_F(VorletTest, ChangedScriptUnderOneIdRunsInTheSameRuntime) {
  EXPECT_EQ(RunByIdAndScript("id", "var old = 'kept'; function handler() { return 1 }", {}).Value, 1);
  // Under an explicit id a new text is loaded into the existing runtime, so the global `old` of
  // the previous script is still there. Run would have made a new runtime for the new text.
  EXPECT_EQ(RunByIdAndScript("id", "function handler() { return old }", {}).Value, "kept");
  // A changed script that fails keeps the previous handler.
  EXPECT_THROW(RunByIdAndScript("id", "function handler( {", {}), errors::ResponseError);
  // The entry's script text is updated after a successful load, so it still holds the last good
  // one. GetJsVm finds it equal and returns the entry without loading anything.
  EXPECT_EQ(GetJsVm("id", "function handler() { return old }")->Script(), "function handler() { return old }");
  EXPECT_EQ(CachedRuntimes(), 1u);
}

TEST_F(VorletTest, ARunawayScriptIsStoppedAndTheRuntimeRecovers) {
  Options o = Defaults();
  o.HandlerTimeout = std::chrono::milliseconds(200);
  Configure(o);
  // Spin 1 loops inside try/finally to show that stopping a script skips its finally block. Spin 2
  // asks for a sleep far beyond the budget, which is cut to what is left of it.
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
  // Both stopped calls had already counted, so 3 proves the same runtime is still in use, and
  // false proves that the finally block did not run.
  EXPECT_EQ(vorlet::Run(script, {0}).Value, Value::parse("[3,false]"));
  EXPECT_THAT(Failure("while (true) {}").what(), HasSubstr("脚本执行超时"));
}

TEST_F(VorletTest, SleepMillReturnsAtOnceForZeroOrLess) {
  // Passes if none of the three values, the fractional one included, makes SleepMill throw.
  EXPECT_EQ(Call("apilib.SleepMill(0); apilib.SleepMill(-5); apilib.SleepMill(1.5); return 1"), 1);
}

TEST_F(VorletTest, ARuntimeStaysWithinItsHeapLimit) {
  Options o = Defaults();
  o.HeapLimit = 1u << 20;  // less than the libraries take
  Configure(o);
  // The runtime fails while its libraries load, before the script is looked at, hence 100040002
  // and an empty cache.
  auto err = Failure("function handler() { return 1 }");
  EXPECT_EQ(err.Code, 100040002);
  EXPECT_THAT(err.what(), HasSubstr("out of memory"));
  EXPECT_EQ(CachedRuntimes(), 0u);
  // The limit applies to runtimes made after Configure, so restoring the options is enough to run
  // scripts again.
  Configure(Defaults());
  EXPECT_EQ(Call("return 1"), 1);
}

TEST_F(VorletTest, ACallEndsByItsCallersDeadline) {
  Options o = Defaults();
  // Much longer than the 200 ms deadline, so the deadline ends the runs and the message is the
  // deadline's, not the time budget's.
  o.HandlerTimeout = std::chrono::seconds(5);
  Configure(o);
  auto soon = [] { return std::chrono::system_clock::now() + std::chrono::milliseconds(200); };
  const std::string spin = "function handler() { while (true) {} }";
  GetJsVm("spin", spin);  // built without a deadline: the deadline then bounds only the call
  struct Case {
    const char* name;
    std::function<void()> run;
    // "spin" is already loaded, so its deadline strikes in the call (100040005). The other two
    // scripts are new and are stopped while loading (100040003).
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
  // Stands in for a running call. The cached text matches, so the second call gets its entry
  // without this lock and then waits for it in RunEntry, which gives the code of a failed call.
  std::unique_lock held(entry->lock);
  auto waiting = std::async(std::launch::async, [&] {
    return FailureOf([&] { RunByIdAndScript("busy", script, {}, soon()); }, "waiting for the runtime");
  });
  const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before the ASSERT: leaving the test destroys the future, which waits for its task,
  // and a task still stuck on the lock would then hang the test.
  held.unlock();
  ASSERT_TRUE(ended) << "the call waited for the runtime past its deadline";
  auto err = waiting.get();
  EXPECT_EQ(err.Code, 100040005);
  EXPECT_THAT(err.what(), HasSubstr("context deadline exceeded"));
  // The call that gave up left the runtime intact and its lock free.
  EXPECT_EQ(RunByIdAndScript("busy", script, {}, soon()).Value, 1);
}

TEST_F(VorletTest, CallsOfOneScriptRunOneAfterTheOther) {
  // The sleep between reading and writing _state.n widens the gap, so overlapping calls would
  // overwrite each other's count.
  const std::string script =
      "function handler() { const n = (_state.n || 0); apilib.SleepMill(1); _state.n = n + 1; return _state.n }";
  // Builds the runtime before the threads start. Threads that all missed the cache would each
  // build one, and counts in the replaced runtimes would be lost.
  vorlet::Run(script, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) vorlet::Run(script, {});
    });
  }
  for (auto& t : threads) t.join();
  // 1 first run + 4 threads × 10 runs + this one = 42.
  EXPECT_EQ(vorlet::Run(script, {}).Value, 42);
}

TEST_F(VorletTest, ScriptLoggerWritesOneLineOfItsOperands) {
  ::testing::internal::CaptureStderr();
  // The handler has ended when Call returns, so its output is complete before the capture is read.
  Call("logger.Info('text', 12, true); return 0");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("text 12 true"));
}

TEST_F(VorletTest, SetObjSetsAGlobal) {
  auto vm = GetJsVm("set-obj", "function handler() { return injected }");
  vm->SetObj("injected", Value::parse(R"({"a": [1]})"));
  // Uses the same id and the same text, so the runtime that got the global is found again.
  // `injected` is looked up when the handler runs, which is why it may be set after loading.
  EXPECT_EQ(RunByIdAndScript("set-obj", "function handler() { return injected }", {}).Value,
            Value::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace service::flow::vorlet
