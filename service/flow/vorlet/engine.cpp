#include "service/flow/vorlet/engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "service/errors/errors.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"

// The bundled library scripts, linked into the program (packages.S).
extern "C" {
#define VORLET_PACKAGE(n) extern const char vorlet_pkg_##n##_start[], vorlet_pkg_##n##_end[];
VORLET_PACKAGE(0)
VORLET_PACKAGE(1)
VORLET_PACKAGE(2)
VORLET_PACKAGE(3)
VORLET_PACKAGE(4)
VORLET_PACKAGE(5)
VORLET_PACKAGE(6)
VORLET_PACKAGE(7)
#undef VORLET_PACKAGE
}

namespace service::flow::vorlet {

namespace {

constexpr std::size_t kThreadStack = 16u << 20;
// Room left below the engine's own limit for the natives it calls.
constexpr std::size_t kStackQuota = kThreadStack - (2u << 20);
// How often a running job's memory is checked besides after collections.
constexpr std::chrono::milliseconds kMemoryCheck{10};
constexpr const char* kOutOfMemory = "out of memory";
// How long a runtime over its limit after a collection waits at most for
// the engine's helpers to free what it found dead, in steps; it stops
// sooner once nothing was freed for kFreesQuiet.
constexpr std::chrono::milliseconds kFreesSettle{1000};
constexpr std::chrono::milliseconds kFreesStep{2};
constexpr std::chrono::milliseconds kFreesQuiet{100};
// How often an idle runtime looks whether the runtimes' total wants back
// what it was granted.
constexpr std::chrono::milliseconds kIdleCheck{200};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

struct Package {
  const char* path;
  const char* start;
  const char* end;
};

const Package kPackages[] = {
    {"packages/bcd.js", vorlet_pkg_0_start, vorlet_pkg_0_end},
    {"packages/buffer.js", vorlet_pkg_1_start, vorlet_pkg_1_end},
    {"packages/lodash.js", vorlet_pkg_2_start, vorlet_pkg_2_end},
    {"packages/crypto-js.js", vorlet_pkg_3_start, vorlet_pkg_3_end},
    {"packages/moment.js", vorlet_pkg_4_start, vorlet_pkg_4_end},
    {"packages/xml-js.js", vorlet_pkg_5_start, vorlet_pkg_5_end},
    {"packages/formulajs.js", vorlet_pkg_6_start, vorlet_pkg_6_end},
    {"packages/iconv-lite.js", vorlet_pkg_7_start, vorlet_pkg_7_end},
};

// The engine's process-wide part: the first context, whose runtime every
// runtime's is a child of (they share its self-hosted code), and the compiled
// libraries. Made once on a thread of its own that then stays parked, so the
// parent outlives every child; never released.
struct Process {
  JSRuntime* parent = nullptr;
  std::vector<RefPtr<JS::Stencil>> programs;
  std::string error;
  pthread_t thread{};
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;
};

Process* process = nullptr;
std::once_flag process_once;
std::atomic<int> live_runtimes{0};

// At exit, before the engine's own static objects go: the cached runtimes
// first, then the first context and the engine, all on their own threads.
void ShutDown() {
  DropCachedRuntimes();
  if (live_runtimes.load() != 0) return;  // a runtime held elsewhere: leave the engine up
  {
    std::lock_guard lock(process->mu);
    process->shutdown = true;
  }
  process->cv.notify_all();
  pthread_join(process->thread, nullptr);
}

bool FillCompileOptions(JS::CompileOptions& opts, const char* name) {
  opts.setFileAndLine(name, 1);
  return true;
}

void OnLargeAllocationFailure();
void PrepareRegExps(JSContext* cx);
void CompileRegExps(JSContext* cx);

// The engine, the first context and the compiled libraries (the process's
// part; `out` the context).
void StartEngine(void* out) {
  auto* p = process;
  JSContext*& cx = *static_cast<JSContext**>(out);
  if (!JS_Init()) {
    p->error = "JS_Init failed";
  } else if (cx = JS_NewContext(JS::DefaultHeapMaxBytes); !cx || !JS::InitSelfHostedCode(cx)) {
    p->error = "the first engine context cannot be made";
  } else {
    JS::SetProcessLargeAllocationFailureCallback(OnLargeAllocationFailure);
    JS_SetNativeStackQuota(cx, kStackQuota);
    p->parent = JS_GetRuntime(cx);
    JS::RealmOptions realm_options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook,
                                                   realm_options));
    JSAutoRealm ar(cx, global);
    for (const Package& pkg : kPackages) {
      const std::size_t size = static_cast<std::size_t>(pkg.end - pkg.start);
      if (size == 0) {
        p->error = fmtx::Sprintf("read %s err,%s", pkg.path, "empty file");
        break;
      }
      JS::CompileOptions opts(cx);
      FillCompileOptions(opts, pkg.path);
      JS::SourceText<mozilla::Utf8Unit> src;
      RefPtr<JS::Stencil> stencil;
      if (src.init(cx, pkg.start, size, JS::SourceOwnership::Borrowed)) {
        stencil = JS::CompileGlobalScriptToStencil(cx, opts, src);
      }
      if (!stencil) {
        p->error = fmtx::Sprintf("compile %s err,%s", pkg.path, TakeError(cx));
        break;
      }
      p->programs.push_back(std::move(stencil));
    }
    if (p->error.empty()) {
      PrepareRegExps(cx);
      LearnEverySite();
      CompileRegExps(cx);
    }
  }
}

// Regular expressions of many shapes, compiled and run in the first
// context: the sites their compilation allocates from are learned. The
// first round makes the engine ready to run them (its own code, the
// patterns' texts); the second compiles patterns of its own.
constexpr const char* kRegExpShapes = R"(
function shapes(round) {
  const words = [];
  for (let i = 0; i < 3000; i++) words.push('w' + round + 'x' + i);
  const few = words.slice(0, 40).join('|');
  const list = [
    [few, 'i'], [few, 'u'], [few, 'gimsuy'], ['(' + few + ')+$', 'g'],
    ['^(?:[a-z]+\\d{2,5}|[\\p{L}\\s]+?)(?<n' + round + '>\\w)\\k<n' + round + '>', 'u'],
    ['(?<=a' + round + ')b*(?!c)[^\\x00-\\x1f]{3}|\\bz' + round + '\\B', 'i'],
    ['(a' + round + '|b|c|d|e|f|g|h|i|j|k)*?\\1', ''], ['[' + words.slice(0, 200).join('') + ']+', 'i'],
  ];
  for (const n of [300, 3000]) list.push([words.slice(0, n).join('|'), ''], [words.slice(0, n).join('|'), 'iu']);
  const inputs = [];
  for (let i = 0; i < 12; i++) inputs.push('aab w1x5 zzzz '.repeat(8) + i);
  inputs.forEach((s) => s.indexOf('#'));  // flat, as matching needs them
  return list.map(([p, f]) => [new RegExp(p, f), inputs]);
}
// Only the expressions' compilation (at their first match) and matching:
// what else allocates here would be learned too.
function run(list) {
  let n = 0;
  for (const [r, inputs] of list) {
    for (let i = 0; i < inputs.length; i++) n += r.test(inputs[i]) ? 1 : 0;
  }
  return n;
}
var ready = [shapes(0), shapes(1)];
run(ready[0]);
)";

// The regular expressions' first round; CompileRegExps runs the second.
void PrepareRegExps(JSContext* cx) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("regexps", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  JS::RootedValue rval(cx);
  if (!src.init(cx, kRegExpShapes, std::strlen(kRegExpShapes), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, opts, src, &rval)) {
    JS_ClearPendingException(cx);
  }
}

void CompileRegExps(JSContext* cx) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue list(cx);
  JS::RootedValue second(cx);
  JS::RootedValue rval(cx);
  if (JS_GetProperty(cx, global, "ready", &list) && list.isObject()) {
    JS::RootedObject lists(cx, &list.toObject());
    if (JS_GetElement(cx, lists, 1, &second)) {
      JS::RootedValueArray<1> args(cx);
      args[0].set(second);
      (void)JS_CallFunctionName(cx, global, "run", args, &rval);
    }
  }
  JS_ClearPendingException(cx);
}

void* ParentMain(void* arg) {
  auto* ready = static_cast<std::promise<void>*>(arg);
  auto* p = process;
  JSContext* cx = nullptr;
  // The libraries' compilation takes chunks of the engine's chunk allocator.
  LearnUnrefusable(StartEngine, &cx);
  ready->set_value();
  // Parked until the process ends: the children need the parent runtime.
  {
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [p] { return p->shutdown; });
  }
  p->programs.clear();
  if (cx) JS_DestroyContext(cx);
  JS_ShutDown();
  return nullptr;
}

void StartThread(void* (*fn)(void*), void* arg, pthread_t* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  int rc = pthread_create(out, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start a script runtime thread");
}

const Process& TheProcess() {
  std::call_once(process_once, [] {
    std::promise<void> ready;
    auto done = ready.get_future();
    process = new Process();
    StartThread(ParentMain, &ready, &process->thread);
    done.wait();
    std::atexit(ShutDown);
  });
  if (!process->error.empty()) throw std::runtime_error(process->error);
  return *process;
}

// Whether the runtime holds more than its heap limit even after a full
// collection. Its GC heap is handed to its ledger.
bool OverLimitAfterCollection(JSContext* cx);

// A full collection when the runtime's ledger asks for one: what its blocks
// hold may be garbage (engine thread, where the engine may collect).
void CollectIfDue(JSContext* cx);

bool OnInterrupt(JSContext* cx) {
  Vm::Impl& vm = ImplOf(cx);
  CollectIfDue(cx);
  // Stopped, not broken: what the script held may be garbage once it has
  // stopped (the job's end looks again).
  if (vm.broken || OverLimitAfterCollection(cx)) return Interrupt(cx, kOutOfMemory);
  if (!vm.timed_out.load()) return true;
  if (vm.interruption.empty()) {
    vm.interruption = TimeoutText(vm);
  }
  return false;
}

// After every collection the memory is checked at the next interrupt.
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status == JSGC_END) JS_RequestInterruptCallback(cx);
}

void OnMinorGC(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) JS_RequestInterruptCallback(cx);
}

// What the runtime holds: its GC heap and every block its thread took, as
// the ledger counts them. Where the allocator cannot count, the malloc'd
// memory of its cells as the engine counts it (its memory info object).
// The GC heap, which the ledger does not see, is handed to it.
std::size_t Measure(JSContext* cx) {
  Vm::Impl& vm = ImplOf(cx);
  const std::size_t gc_heap = JS_GetGCParameter(cx, JSGC_BYTES);
  SetOther(vm.ledger, gc_heap);
  std::size_t bytes = gc_heap + Counted(vm.ledger);
  if (CapProblem() != nullptr && vm.memory) {
    bytes = gc_heap;
    JS::RootedObject memory(cx, *vm.memory);
    JS::RootedValue malloced(cx);
    if (JS_GetProperty(cx, memory, "mallocBytes", &malloced) && malloced.isNumber() && malloced.toNumber() > 0) {
      bytes += static_cast<std::size_t>(malloced.toNumber());
    }
  }
  return bytes;
}

errors::ResponseError Wrapped(int code, const std::string& text) {
  return errors::Wrap400Err(errors::New(text), code);
}

// A full collection; the ledger learns what is live after it, and so does
// the caller.
// The engine frees some of what a collection finds dead (array buffers
// among them) on its helper threads after the collection returns, shared
// by all runtimes: over the limit, the runtime collects again (which
// starts by waiting for its sweeping), then gives the helpers a moment
// while what it holds still falls, so that what is judged is what is live.
std::size_t Collect(JSContext* cx, JS::GCOptions options) {
  const std::size_t limit = ImplOf(cx).heap_limit;
  std::size_t live = 0;
  for (int i = 0; i < 2 && (i == 0 || live > limit); ++i) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, options, JS::GCReason::API);
    live = Measure(cx);
  }
  for (int waited = 0; live > limit && waited < kFreesSettle / kFreesStep; ++waited) {
    std::this_thread::sleep_for(kFreesStep);
    const std::size_t now = Measure(cx);
    if (now >= live && waited >= kFreesQuiet / kFreesStep) break;
    live = now;
  }
  Collected(ImplOf(cx).ledger);
  return live;
}

void CollectIfDue(JSContext* cx) {
  if (CollectionDue(ImplOf(cx).ledger)) Collect(cx, JS::GCOptions::Normal);
}

// The runtime whose thread this is, for the engine's process-wide callback.
thread_local JSContext* running_cx = nullptr;

// A large block the engine could not have, where it allows a collection
// before it asks again: asked again, the block meets the room that the
// collection gave back.
void OnLargeAllocationFailure() {
  if (running_cx != nullptr) Collect(running_cx, JS::GCOptions::Shrink);
}

bool OverLimitAfterCollection(JSContext* cx) {
  Vm::Impl& vm = ImplOf(cx);
  if (!vm.memory || Measure(cx) <= vm.heap_limit) return false;
  // Garbage counts until it is collected.
  return Collect(cx, JS::GCOptions::Shrink) > vm.heap_limit;
}

}  // namespace

bool OverHeapLimit(JSContext* cx) {
  Vm::Impl& vm = ImplOf(cx);
  if (!vm.broken && OverLimitAfterCollection(cx)) vm.broken = true;
  return vm.broken;
}

Budget RunBudget(Deadline deadline) {
  const std::chrono::milliseconds limit = CurrentOptions().HandlerTimeout;
  const auto now = std::chrono::steady_clock::now();
  Budget budget{now + limit, fmtx::Sprintf("脚本执行超时(%dms)", static_cast<long long>(limit.count()))};
  if (deadline != kNoDeadline) {
    const auto left = deadline - std::chrono::system_clock::now();
    if (left < limit) {
      budget = {now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
                "context deadline exceeded"};
    }
  }
  return budget;
}

void Init() {
  TheProcess();
  if (const char* problem = CapProblem()) {
    logger::Warnf("脚本堆上限只在引擎中断时检查,分配时不计数:%s", problem);
  }
}

Vm::Impl& ImplOf(JSContext* cx) { return *static_cast<Vm::Impl*>(JS_GetContextPrivate(cx)); }

// ---------------------------------------------------------------- threads

Vm::Impl::Impl(std::uint32_t heap_limit, std::size_t crc_tables)
    : heap_limit(heap_limit), ledger(NewLedger(heap_limit)), crc16(crc_tables), crc32(crc_tables), crc64(crc_tables) {
  TheProcess();
  ++live_runtimes;
  struct Arg {
    Impl* self;
    std::uint32_t heap_limit;
  };
  auto* arg = new Arg{this, heap_limit};
  pthread_t thread;
  StartThread(
      [](void* a) -> void* {
        std::unique_ptr<Arg> arg(static_cast<Arg*>(a));
        arg->self->Loop(arg->heap_limit);
        return nullptr;
      },
      arg, &thread);
  thread_ = thread;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return started_; });
  if (!start_error_.empty()) {
    lock.unlock();
    pthread_join(thread, nullptr);
    --live_runtimes;
    ReleaseLedger(ledger);
    throw Wrapped(100040002, start_error_);
  }
}

Vm::Impl::~Impl() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
  --live_runtimes;
  ReleaseLedger(ledger);
}

void Vm::Impl::Loop(std::uint32_t heap_limit) {
  Count(ledger);
  cx = JS_NewContext(heap_limit, process->parent);
  bool ok = cx != nullptr;
  if (ok) {
    JS_SetContextPrivate(cx, this);
    running_cx = cx;
    SetPressure(
        ledger, [](void* arg) { JS_RequestInterruptCallbackCanWait(static_cast<JSContext*>(arg)); }, cx);
    JS_SetNativeStackQuota(cx, kStackQuota);
    ok = JS::InitSelfHostedCode(cx) && JS_AddInterruptCallback(cx, OnInterrupt);
    JS_SetGCCallback(cx, OnGC, nullptr);
    JS::SetGCNurseryCollectionCallback(cx, OnMinorGC);
    // The storage of a string in the nursery is not counted until it is
    // tenured; made tenured, a string is counted at once.
    JS::DisableNurseryStrings(cx);
  }
  if (ok) {
    JS::RealmOptions realm_options;
    JSObject* g = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_options);
    ok = g != nullptr;
    if (ok) {
      global = std::make_unique<JS::PersistentRootedObject>(cx, g);
      handler = std::make_unique<JS::PersistentRootedObject>(cx);
      JSAutoRealm ar(cx, g);
      JSObject* info = js::gc::NewMemoryInfoObject(cx);
      ok = info != nullptr;
      if (ok) memory = std::make_unique<JS::PersistentRootedObject>(cx, info);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!ok) start_error_ = "a script runtime cannot be made";
    started_ = true;
  }
  cv_.notify_all();
  if (ok) {
    JSAutoRealm ar(cx, *global);
    bool idle_collected = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // Idle while the runtimes' total is more than half granted, the
        // runtime collects once, so that what it no longer holds (data a
        // script dropped from `_state`, garbage under a quarter of its
        // limit) goes back to the busy ones.
        while (!cv_.wait_for(lock, kIdleCheck, [this] { return stop_ || !jobs_.empty(); })) {
          if (idle_collected || TotalGranted() <= Total() / 2) continue;
          idle_collected = true;
          lock.unlock();
          Collect(cx, JS::GCOptions::Shrink);
          lock.lock();
        }
        if (jobs_.empty()) break;
        idle_collected = false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      NewJob(ledger);
      job();
      // Once the caller has its answer: a job that takes and drops a large
      // block each time would otherwise find the garbage of the ones
      // before, and so would a large reservation after a call that ended
      // within its limit; and an idle runtime gives back to the runtimes'
      // total what its garbage was granted.
      if (CollectionDue(ledger) || GarbageDue(ledger)) Collect(cx, JS::GCOptions::Normal);
    }
  }
  if (cx) {
    SetPressure(ledger, nullptr, nullptr);
    running_cx = nullptr;
    memory.reset();
    handler.reset();
    global.reset();
    JS_DestroyContext(cx);
    cx = nullptr;
  }
}

void Vm::Impl::Invoke(std::function<void()> job, std::optional<Budget> limit) {
  std::packaged_task<void()> task(std::move(job));
  auto done = task.get_future();
  timed_out.store(false);
  {
    std::lock_guard lock(mu_);
    deadline = limit ? limit->until : std::chrono::steady_clock::time_point::max();
    stop_text = limit ? limit->text : std::string();
    jobs_.push_back([&task] { task(); });
  }
  cv_.notify_all();
  // The engine checks the memory at every interrupt.
  while (done.wait_for(kMemoryCheck) == std::future_status::timeout) {
    if (!timed_out.load() && std::chrono::steady_clock::now() >= deadline) timed_out.store(true);
    JS_RequestInterruptCallback(cx);
  }
  done.get();
}

// ---------------------------------------------------------------- errors

namespace {

// The most characters of a thrown value's text that a failure reports.
constexpr std::size_t kMaxErrorChars = 4096;

// The text of a thrown value, cut to kMaxErrorChars: String(value); where
// that fails (a symbol, an object whose toString throws), the engine's own
// description of the value, which runs no script. A time-out or a memory
// failure while making the text is reported instead.
std::string ThrownText(JSContext* cx, Vm::Impl* vm, JS::HandleValue exc) {
  JS::RootedValue value(cx, exc);
  bool out_of_memory = false;
  std::string text;
  {
    JS::RootedString s(cx, value.isString() ? value.toString() : JS::ToString(cx, value));
    if (s && JS::GetStringLength(s) > kMaxErrorChars) s = JS_NewDependentString(cx, s, 0, kMaxErrorChars);
    if (s) {
      JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
      if (chars) {
        const Uncounted host;
        text = chars.get();
      }
    }
    if (!s || text.empty()) out_of_memory = JS_IsThrowingOutOfMemory(cx);
    JS_ClearPendingException(cx);
  }
  if (!text.empty()) return text;
  if (vm != nullptr && !vm->interruption.empty()) return vm->interruption;
  if (vm != nullptr && vm->timed_out.load()) return TimeoutText(*vm);
  if (out_of_memory) return kOutOfMemory;
  JS::ExceptionStack stack(cx, value, nullptr);
  JS::ErrorReportBuilder report(cx);
  if (report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) && report.toStringResult()) {
    text = report.toStringResult().c_str();
  }
  JS_ClearPendingException(cx);
  if (text.empty()) text = JS::InformalValueTypeName(value);
  return text;
}

}  // namespace

std::string TakeError(JSContext* cx) {
  Vm::Impl* vm = static_cast<Vm::Impl*>(JS_GetContextPrivate(cx));
  std::string text;
  if (JS_IsExceptionPending(cx)) {
    JS::RootedValue exc(cx);
    if (JS_GetPendingException(cx, &exc)) {
      JS_ClearPendingException(cx);
      text = ThrownText(cx, vm, exc);
      if (exc.isObject()) {
        JS::RootedObject obj(cx, &exc.toObject());
        if (JSErrorReport* report = JS_ErrorFromException(cx, obj); report && report->filename) {
          text += fmtx::Sprintf(" at %s:%d:%d", *report->filename ? report->filename : "<eval>", report->lineno,
                                report->column + 1);
        }
      }
    }
    JS_ClearPendingException(cx);
  } else if (vm && !vm->interruption.empty()) {
    text = vm->interruption;
  } else if (vm && vm->timed_out.load()) {
    text = TimeoutText(*vm);
  } else {
    text = "脚本执行中断";
  }
  if (vm) vm->interruption.clear();
  return vm != nullptr ? MemoryFailure(*vm, std::move(text)) : text;
}

std::string MemoryFailure(const Vm::Impl& vm, std::string text) {
  const std::size_t n = std::strlen(kOutOfMemory);
  if (!RefusedByTotal(vm.ledger) || text.compare(0, n, kOutOfMemory) != 0) return text;
  return fmtx::Sprintf("out of memory: the scripts' total of %d MiB is in use", Total() >> 20) + text.substr(n);
}

bool Interrupt(JSContext* cx, const std::string& message) {
  JS::AutoFilename file;
  unsigned line = 0;
  unsigned column = 0;
  std::string text = message;
  if (JS::DescribeScriptedCaller(cx, &file, &line, &column)) {
    const char* name = file.get() && *file.get() ? file.get() : "<eval>";
    text += fmtx::Sprintf(" at %s:%d:%d", name, line, column + 1);
  }
  ImplOf(cx).interruption = std::move(text);
  return false;
}

// ---------------------------------------------------------------- values

bool ToEngine(JSContext* cx, const json::Value& value, JS::MutableHandleValue out) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out.setNull();
      return true;
    case json::Value::value_t::boolean:
      out.setBoolean(value.get<bool>());
      return true;
    case json::Value::value_t::number_integer:
      out.setNumber(static_cast<double>(value.get<std::int64_t>()));
      return true;
    case json::Value::value_t::number_unsigned:
      out.setNumber(static_cast<double>(value.get<std::uint64_t>()));
      return true;
    case json::Value::value_t::number_float:
      out.setNumber(value.get<double>());
      return true;
    case json::Value::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case json::Value::value_t::binary: {
      const auto& bytes = value.get_binary();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, bytes.size()));
      if (!arr) return false;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!JS_SetElement(cx, arr, static_cast<uint32_t>(i), static_cast<int32_t>(bytes[i]))) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case json::Value::value_t::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, value.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      uint32_t i = 0;
      for (const auto& v : value) {
        if (!ToEngine(cx, v, &item) || !JS_SetElement(cx, arr, i++, item)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case json::Value::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue item(cx);
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (!ToEngine(cx, it.value(), &item)) return false;
        JS::RootedString name(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
        JS::RootedId id(cx);
        if (!name || !JS_StringToId(cx, name, &id) || !JS_SetPropertyById(cx, obj, id, item)) return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setUndefined();
  return true;
}

namespace {

// The engine's failure cleared; whether it was for want of memory.
bool ClearFailure(JSContext* cx) {
  const bool out_of_memory = JS_IsThrowingOutOfMemory(cx);
  JS_ClearPendingException(cx);
  return out_of_memory;
}

// String(value); empty when that fails, out_of_memory set when for want of
// memory.
std::string Text(JSContext* cx, JS::HandleValue value, bool& out_of_memory) {
  JS::RootedString s(cx, value.isString() ? value.toString() : JS::ToString(cx, value));
  if (!s) {
    out_of_memory = ClearFailure(cx);
    return {};
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) {
    out_of_memory = ClearFailure(cx);
    return {};
  }
  // The encoding counts against the runtime's limit; the host's copy does not.
  const Uncounted host;
  return chars.get();
}

constexpr double kMaxSafe = 9007199254740992.0;  // 2^53
constexpr std::size_t kMaxNodes = 1u << 20;
constexpr int kMaxDepth = 256;

struct Converter {
  JSContext* cx;
  std::size_t nodes = 0;
  std::vector<JSObject*> path;  // the objects being converted, for cycles

  json::Value Number(double d) {
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe) {
      return json::Value(static_cast<std::int64_t>(d));
    }
    return json::Value(d);
  }

  json::Value Convert(JS::HandleValue v) {
    if (++nodes > kMaxNodes || static_cast<int>(path.size()) > kMaxDepth) {
      throw std::runtime_error("脚本返回值过大");
    }
    if (v.isUndefined() || v.isNull()) return nullptr;
    if (v.isBoolean()) return v.toBoolean();
    if (v.isInt32()) return json::Value(static_cast<std::int64_t>(v.toInt32()));
    if (v.isDouble()) return Number(v.toDouble());
    if (!v.isObject()) return ToText(cx, v);  // texts, symbols and big integers
    JS::RootedObject obj(cx, &v.toObject());
    for (JSObject* seen : path) {
      if (seen == obj) return nullptr;
    }
    if (JS::IsCallable(obj)) return nullptr;
    bool is_date = false;
    if (JS::ObjectIsDate(cx, obj, &is_date) && is_date) {
      JS::RootedValue iso(cx);
      if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso) || !iso.isString()) {
        JS_ClearPendingException(cx);
        return nullptr;
      }
      return ToText(cx, iso);
    }
    path.push_back(obj);
    json::Value out = Compound(obj);
    path.pop_back();
    return out;
  }

  json::Value Compound(JS::HandleObject obj) {
    bool is_array = false;
    if (!JS::IsArrayObject(cx, obj, &is_array)) Fail();
    if (is_array || JS_IsTypedArrayObject(obj)) {
      uint32_t length = 0;
      if (is_array) {
        if (!JS::GetArrayLength(cx, obj, &length)) Fail();
      } else {
        length = static_cast<uint32_t>(JS_GetTypedArrayLength(obj));
      }
      json::Value list = json::Value::array();
      JS::RootedValue item(cx);
      for (uint32_t i = 0; i < length; ++i) {
        if (!JS_GetElement(cx, obj, i, &item)) Fail();
        list.push_back(Convert(item));
      }
      return list;
    }
    json::Value map = json::Value::object();
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, obj, &ids)) Fail();
    JS::RootedValue key(cx);
    JS::RootedValue item(cx);
    for (std::size_t i = 0; i < ids.length(); ++i) {
      JS::RootedId id(cx, ids[i]);
      if (id.isSymbol()) continue;
      if (!JS_IdToValue(cx, id, &key) || !JS_GetPropertyById(cx, obj, id, &item)) Fail();
      map[ToText(cx, key)] = Convert(item);
    }
    return map;
  }

  [[noreturn]] void Fail() { throw std::runtime_error(TakeError(cx)); }
};

}  // namespace

json::Value ToHost(JSContext* cx, JS::HandleValue value) {
  Converter c{cx, 0, {}};
  return c.Convert(value);
}

std::string ToText(JSContext* cx, JS::HandleValue value) {
  bool out_of_memory = false;
  std::string text = Text(cx, value, out_of_memory);
  if (out_of_memory) throw std::runtime_error(kOutOfMemory);
  return text;
}

std::string TextOf(JSContext* cx, JS::HandleValue value) {
  bool out_of_memory = false;
  return Text(cx, value, out_of_memory);
}

// ---------------------------------------------------------------- Vm

Vm::Vm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vm::~Vm() = default;

bool Vm::Broken() const { return impl_->broken; }

std::size_t Vm::HeapBytes() {
  std::size_t bytes = 0;
  impl_->Invoke([&] { bytes = JS_GetGCParameter(impl_->cx, JSGC_BYTES); });
  return bytes;
}

namespace {

// The failure of a job that the engine reported: its text, the runtime
// broken only when it still holds more than its limit (an allocation that
// was refused left it within).
errors::ResponseError Failed(JSContext* cx, int code) {
  std::string text = TakeError(cx);
  (void)OverHeapLimit(cx);
  return Wrapped(code, text);
}

// A run whose budget is spent before it starts does not start.
Budget StartBudget(Deadline deadline, int code) {
  Budget budget = RunBudget(deadline);
  if (budget.until <= std::chrono::steady_clock::now()) throw Wrapped(code, budget.text);
  return budget;
}

}  // namespace

void Vm::LoadScript(const std::string& script, Deadline deadline) {
  Impl& vm = *impl_;
  vm.Invoke(
      [&] {
        JSContext* cx = vm.cx;
        JS::CompileOptions opts(cx);
        opts.setFileAndLine("", 1);
        JS::SourceText<mozilla::Utf8Unit> src;
        JS::RootedValue rval(cx);
        JS::RootedValue fn(cx);
        if (!src.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed) ||
            !JS::Evaluate(cx, opts, src, &rval) || !JS_GetProperty(cx, *vm.global, "handler", &fn)) {
          throw Failed(cx, 100040003);
        }
        if (OverHeapLimit(cx)) throw Wrapped(100040003, kOutOfMemory);
        if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) throw HandlerError();
        vm.handler->set(&fn.toObject());
      },
      StartBudget(deadline, 100040003));
}

ScriptValue Vm::CallHandler(const std::vector<json::Value>& values, Deadline deadline) {
  Impl& vm = *impl_;
  ScriptValue result;
  vm.Invoke(
      [&] {
        JSContext* cx = vm.cx;
        JS::RootedValueVector args(cx);
        JS::RootedValue arg(cx);
        for (const auto& v : values) {
          if (!ToEngine(cx, v, &arg) || !args.append(arg)) throw Failed(cx, 100040005);
        }
        JS::RootedValue fn(cx, JS::ObjectValue(**vm.handler));
        JS::RootedValue rval(cx);
        if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &rval)) throw Failed(cx, 100040005);
        // The result's copies count against the limit too.
        std::string failure;
        try {
          result.Value = ToHost(cx, rval);
          if (rval.isString()) {
            const Uncounted host;
            result.Text = result.Value.get<std::string>();
          } else {
            result.Text = ToText(cx, rval);
          }
        } catch (const std::runtime_error& e) {
          failure = MemoryFailure(vm, e.what());
        } catch (const std::bad_alloc&) {
          failure = MemoryFailure(vm, kOutOfMemory);
        }
        if (!failure.empty()) {
          result = ScriptValue();
          (void)OverHeapLimit(cx);
          throw Wrapped(100040005, failure);
        }
        JS_MaybeGC(cx);
        if (OverHeapLimit(cx)) throw Wrapped(100040005, kOutOfMemory);
      },
      StartBudget(deadline, 100040005));
  return result;
}

void Vm::SetGlobal(const std::string& key, const json::Value& value) {
  Impl& vm = *impl_;
  vm.Invoke([&] {
    JSContext* cx = vm.cx;
    JS::RootedValue v(cx);
    if (!ToEngine(cx, value, &v) || !JS_SetProperty(cx, *vm.global, key.c_str(), v)) {
      throw Wrapped(100040001, TakeError(cx));
    }
  });
}

std::unique_ptr<Vm> GetVm() {
  const Process& p = TheProcess();
  const Options opts = CurrentOptions();
  auto impl = std::make_unique<Vm::Impl>(opts.HeapLimit, opts.CrcTables);
  Vm::Impl& vm = *impl;
  vm.Invoke([&] {
    JSContext* cx = vm.cx;
    JS::RootedObject global(cx, *vm.global);
    if (!JS::InitRealmStandardClasses(cx)) throw Wrapped(100040001, TakeError(cx));
    Equip(cx, global);
    for (std::size_t i = 0; i < p.programs.size(); ++i) {
      JS::CompileOptions opts(cx);
      FillCompileOptions(opts, kPackages[i].path);
      JS::InstantiateOptions instantiate(opts);
      JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, p.programs[i]));
      if (!script || !JS_ExecuteScript(cx, script)) throw Wrapped(100040002, TakeError(cx));
    }
    if (OverHeapLimit(cx)) throw Wrapped(100040002, kOutOfMemory);
    EquipAfterLibraries(cx, global);
    // What scripts hold counts in the runtimes' total; the libraries do not.
    (void)Measure(cx);
    SetBase(vm.ledger);
  });
  return std::unique_ptr<Vm>(new Vm(std::move(impl)));
}

}  // namespace service::flow::vorlet
