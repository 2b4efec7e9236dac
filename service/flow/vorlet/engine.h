// The engine side of the script runtime, shared by this directory's sources
// only: it brings in the engine's headers, which nothing else may include.
//
// Threads: everything taking a JSContext runs on that context's own thread.
#pragma once

#include <jsapi.h>

#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "service/flow/vorlet/alloc_cap.h"
#include "service/flow/vorlet/crc.h"
#include "service/flow/vorlet/vorlet.h"
#include "service/json/value.h"

namespace service::flow::vorlet {

// How long a job may run, and what a run stopped at its end reports.
struct Budget {
  std::chrono::steady_clock::time_point until;
  std::string text;
};

// A runtime: one engine context on a thread of its own, its global, and the
// handler of the script it runs.
//
// What the runtime holds (its GC heap and every block its thread takes,
// as its ledger counts them: alloc_cap.h) is judged against its heap limit
// where a collection can find what is live: at the engine's interrupts,
// which the waiting caller asks for every few milliseconds, every
// collection asks for, and the ledger asks for once the runtime passes its
// limit; after each job; and in the engine's large-allocation-failure
// callback. Over the limit after a full collection, the script is stopped
// with "out of memory", and the runtime is broken when it still holds more
// once the job has ended. Between two collection points the ledger refuses
// a block only past twice the limit beyond it, or past the runtimes' total
// (then the failure says so, and the runtime serves its next call).
struct Vm::Impl {
  Impl(std::uint32_t heap_limit, std::size_t crc_tables);
  ~Impl();

  // Runs `job` on the runtime's thread and waits for it; what it throws is
  // thrown here. With a budget, a job still running when it is spent is
  // stopped at the engine's next check.
  void Invoke(std::function<void()> job, std::optional<Budget> budget = std::nullopt);

  // Engine thread only.
  JSContext* cx = nullptr;
  const std::size_t heap_limit;
  Ledger* const ledger;  // of the thread's blocks
  std::unique_ptr<JS::PersistentRootedObject> global;
  std::unique_ptr<JS::PersistentRootedObject> handler;
  std::unique_ptr<JS::PersistentRootedObject> memory;  // the engine's memory info object
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::string stop_text;  // of the job's budget
  // Set by a native that stops the script: the text the failed run reports.
  std::string interruption;
  // Out of memory, or over the heap limit: not used again.
  bool broken = false;
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;

  // Set by the waiting caller when the budget is spent.
  std::atomic<bool> timed_out{false};

 private:
  void Loop(std::uint32_t heap_limit);
  static void* Start(void* self);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool started_ = false;
  std::string start_error_;
  unsigned long thread_ = 0;
};

// The runtime that owns the context.
Vm::Impl& ImplOf(JSContext* cx);

// Releases every cached runtime (at exit; vorlet.cpp).
void DropCachedRuntimes();

// The options in force (vorlet.cpp).
Options CurrentOptions();

// The budget of a run: the options' time budget, or what is left until the
// caller's deadline ("context deadline exceeded") when that comes first.
Budget RunBudget(Deadline deadline);

// Whether the runtime holds more than its heap limit even after a full
// collection; then it is broken (engine thread). Its GC heap is handed to
// its ledger.
bool OverHeapLimit(JSContext* cx);

// The globals of a fresh runtime (engine thread, in its realm): `require`,
// `console` and `_state` before the libraries run, the aliases, `apilib`,
// `logger` and `crc` after. Throw the ResponseError of the step that failed.
void Equip(JSContext* cx, JS::HandleObject global);
void EquipAfterLibraries(JSContext* cx, JS::HandleObject global);

// The text of the failed operation: the pending exception (its text form, and
// where it was thrown), else the interruption, else the time-out. Clears both.
std::string TakeError(JSContext* cx);

// `text` of a memory failure ("out of memory..."), told as the runtimes'
// total's when a block of the job was refused for the total.
std::string MemoryFailure(const Vm::Impl& vm, std::string text);

// The text of a run stopped at the end of its budget.
inline const std::string& TimeoutText(const Vm::Impl& vm) { return vm.stop_text; }

// Stops the running script with `message` followed by where it stands; the
// native that calls it returns false.
bool Interrupt(JSContext* cx, const std::string& message);

// Host value to script value and back. ToHost throws std::runtime_error on a
// value too large to convert, or one that cannot be (a text the engine has
// no memory to encode).
bool ToEngine(JSContext* cx, const json::Value& value, JS::MutableHandleValue out);
json::Value ToHost(JSContext* cx, JS::HandleValue value);
// String(value); empty when that fails.
std::string TextOf(JSContext* cx, JS::HandleValue value);
// The same, but for want of memory: that throws std::runtime_error ("out of
// memory").
std::string ToText(JSContext* cx, JS::HandleValue value);

// false for undefined, null and NaN.
bool IsValid(JS::HandleValue value);
bool IsBuffer(JSContext* cx, JS::HandleValue value);
// The window of the value's ArrayBuffer that the buffer covers, without a copy.
// Throws the ResponseErrors 100040007-100040010.
std::span<const std::uint8_t> BufferToBytes(JSContext* cx, JS::HandleValue value);
// A number truncated toward zero and clamped to 64 bits; a text holding an
// integer in decimal or with 0x, 0o, 0b gives that integer. NaN gives 0.
bool ToClampedInt64(JSContext* cx, JS::HandleValue value, std::int64_t* out);

// Defines the global `crc`.
void AttachCrc(JSContext* cx, JS::HandleObject global);

}  // namespace service::flow::vorlet
