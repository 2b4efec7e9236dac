// The script runtime: JavaScript runtimes that carry the script libraries,
// `_state`, `apilib`, `logger` and `crc`, one cached runtime per script, and
// the call of the global function `handler` that each script defines.
//
// Threads: every function may be called from any thread. Each runtime runs on
// a thread of its own (the engine's contexts are bound to the thread that made
// them); callers hand it their work and wait. Calls of one cached script run
// one after the other; different scripts run side by side.
//
// Failures are errors::ResponseError values with HTTP status 400 and the
// codes 100040001-100040005 (see vorlet.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/response_error.h"
#include "service/json/value.h"
#include "service/util/expcache/expcache.h"

namespace service::flow::vorlet {

// The caller's deadline of a run (its context's); max: none.
using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

struct Options {
  // The time budget of one script run or handler call; `apilib.SleepMill`
  // sleeps no longer than what is left of it. A run past it is stopped.
  std::chrono::milliseconds HandlerTimeout{std::chrono::seconds(60)};
  // The most memory a runtime may hold, in bytes: its GC heap and what its
  // array buffers, strings and objects hold besides. A script that needs
  // more fails with "out of memory" and its runtime is dropped.
  std::uint32_t HeapLimit = 128u << 20;
  // The most memory all runtimes together may hold beyond their libraries,
  // in bytes (0: eight times HeapLimit). A script that meets it fails with
  // "out of memory: the scripts' total of N MiB is in use" and its runtime
  // serves the next call.
  std::size_t HeapTotal = 0;
  // How many CRC tables a runtime keeps per width.
  std::size_t CrcTables = 64;
  // A cached runtime is dropped this long after its last use.
  std::chrono::milliseconds Lifetime{std::chrono::minutes(5)};
  std::chrono::milliseconds CleanupInterval{std::chrono::minutes(10)};
  // The most runtimes the cache keeps (0: no bound). A runtime holds a thread
  // and about 3.5 MiB; a new script over the bound drops the runtime used
  // least recently (a call still running on it finishes).
  std::size_t MaxRuntimes = 256;
  // Stands in for the clock of the runtime cache in tests.
  util::expcache::NowFunc Now;
};

// Replaces the options and empties the runtime cache. Meant for start-up and
// tests; runs in progress finish under the options they began with.
void Configure(Options options);

// What a handler returned, converted on the runtime's thread: its plain value
// (undefined and null give null; a whole number within ±2^53 an integer, other
// numbers a double; arrays lists; other objects string-keyed maps of their own
// enumerable properties; a Date its ISO text; a function null) and its
// JavaScript text form (String(value)).
struct ScriptValue {
  json::Value Value;
  std::string Text;
};

// A fully equipped runtime. Its members throw the errors of its operations.
class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs `script` as a classic, non-strict script and takes its global
  // `handler` (100040003 when it fails, HandlerError when there is no
  // function `handler`); on a failure the previous handler stays. The run
  // ends by the options' time budget and by deadline.
  void LoadScript(const std::string& script, Deadline deadline = kNoDeadline);
  // Calls the handler taken by the last LoadScript (100040005 on failure).
  ScriptValue CallHandler(const std::vector<json::Value>& values, Deadline deadline = kNoDeadline);
  // Sets a global (100040001 on failure).
  void SetGlobal(const std::string& key, const json::Value& value);
  // The runtime ran out of memory: it is not kept for later calls.
  bool Broken() const;
  // The bytes of GC heap the runtime holds now.
  std::size_t HeapBytes();

  struct Impl;
  Impl& Internals() { return *impl_; }

 private:
  friend std::unique_ptr<Vm> GetVm();
  explicit Vm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One cached runtime with the script it last ran successfully.
class JSvm {
 public:
  JSvm(std::unique_ptr<Vm> vm, std::string script) : VM(std::move(vm)), script_(std::move(script)) {}

  // Sets the global `key` of the runtime.
  void SetObj(const std::string& key, const json::Value& value);
  std::string Script() const;

  std::timed_mutex lock;  // held by every use of VM
  std::unique_ptr<Vm> VM;

 private:
  friend std::shared_ptr<JSvm> GetJsVmFor(const std::string&, const std::string&, bool, Deadline);
  mutable std::mutex script_mu_;  // guards script_ (written under `lock` too)
  std::string script_;
};

// Compiles the script libraries once per process; later calls return at once.
// Throws "read %s err,%s" or "compile %s err,%s" as std::runtime_error.
void Init();

// A new, fully equipped runtime.
std::unique_ptr<Vm> GetVm();

// The cached entry for `id`, made or brought up to date for `script`.
std::shared_ptr<JSvm> GetJsVm(const std::string& id, const std::string& script);

// Runs `handler` of the runtime cached under `id` for `script`. By deadline
// the call has ended, waiting for the runtime included ("context deadline
// exceeded").
ScriptValue RunByIdAndScript(const std::string& id, const std::string& script,
                             const std::vector<json::Value>& values, Deadline deadline = kNoDeadline);

// RunByIdAndScript with the MD5 of the script as the id. The cached runtime is
// only ever one that ran this very text.
ScriptValue Run(const std::string& script, const std::vector<json::Value>& values, Deadline deadline = kNoDeadline);

// The number of cached runtimes.
std::size_t CachedRuntimes();

// 100040004 "脚本函数handler未找到".
const errors::ResponseError& HandlerError();

}  // namespace service::flow::vorlet
