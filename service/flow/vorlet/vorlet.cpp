// Error codes of the script runtime (all with HTTP status 400):
//   100040001 a global cannot be set          100040002 a library fails in a new runtime
//   100040003 the script fails to compile/run 100040004 no function `handler`
//   100040005 the handler call fails (also: stopped at the end of its time
//             budget or the caller's deadline, or over the heap limit)
//   100040007-100040010 a value is not a usable buffer
#include <openssl/evp.h>

#include <shared_mutex>

#include "service/errors/errors.h"
#include "service/flow/vorlet/engine.h"

namespace service::flow::vorlet {

namespace {

using RuntimeCache = util::expcache::Cache<std::shared_ptr<JSvm>>;

std::shared_ptr<RuntimeCache> NewCache(const Options& o, bool cleanup = true) {
  return std::make_shared<RuntimeCache>(o.Lifetime, cleanup ? o.CleanupInterval : std::chrono::milliseconds(0), o.Now,
                                        o.MaxRuntimes);
}

struct State {
  std::shared_mutex mu;
  Options options;
  std::shared_ptr<RuntimeCache> cache;
};

// The runtimes' total the options give.
void ApplyTotal(const Options& o) {
  SetTotal(o.HeapTotal != 0 ? o.HeapTotal : std::size_t{8} * o.HeapLimit);
}

State& TheState() {
  static State* state = [] {
    auto* s = new State();
    s->cache = NewCache(s->options);
    ApplyTotal(s->options);
    return s;
  }();
  return *state;
}

std::shared_ptr<RuntimeCache> Cache() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return s.cache;
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

Options CurrentOptions() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return s.options;
}

void Configure(Options options) {
  auto cache = NewCache(options);
  State& s = TheState();
  std::unique_lock lock(s.mu);
  ApplyTotal(options);
  s.options = std::move(options);
  std::swap(s.cache, cache);
  lock.unlock();
  // The old cache and its runtimes go here, outside the lock.
}

void DropCachedRuntimes() {
  State& s = TheState();
  std::shared_ptr<RuntimeCache> cache;
  {
    std::unique_lock lock(s.mu);
    cache = std::move(s.cache);
    s.cache = NewCache(s.options, false);
  }
}

const errors::ResponseError& HandlerError() {
  static const errors::ResponseError err = errors::New400Response(100040004, "脚本函数handler未找到");
  return err;
}

namespace {

// The entry's lock, taken by deadline.
std::unique_lock<std::timed_mutex> LockBy(JSvm& entry, Deadline deadline, int code) {
  std::unique_lock guard(entry.lock, std::defer_lock);
  if (deadline == kNoDeadline) {
    guard.lock();
  } else if (!guard.try_lock_until(deadline)) {
    throw errors::Wrap400Err(errors::New("context deadline exceeded"), code);
  }
  return guard;
}

}  // namespace

void JSvm::SetObj(const std::string& key, const json::Value& value) {
  std::lock_guard guard(lock);
  VM->SetGlobal(key, value);
}

std::string JSvm::Script() const {
  std::lock_guard guard(script_mu_);
  return script_;
}

// `own_text`: the id stands for this very text, so an entry that ran another
// text is never reused for it.
std::shared_ptr<JSvm> GetJsVmFor(const std::string& id, const std::string& script, bool own_text,
                                 Deadline deadline) {
  auto cache = Cache();
  if (auto found = cache->Get(id)) {
    std::shared_ptr<JSvm> entry = *found;
    if (entry->Script() == script) {
      cache->Set(id, entry);
      return entry;
    }
    if (!own_text) {
      auto guard = LockBy(*entry, deadline, 100040003);
      try {
        entry->VM->LoadScript(script, deadline);
      } catch (...) {
        if (entry->VM->Broken()) cache->DeleteIf(id, [&](const auto& e) { return e == entry; });
        throw;
      }
      {
        std::lock_guard script_guard(entry->script_mu_);
        entry->script_ = script;
      }
      cache->Set(id, entry);
      return entry;
    }
  }
  std::unique_ptr<Vm> vm = GetVm();
  vm->LoadScript(script, deadline);
  auto entry = std::make_shared<JSvm>(std::move(vm), script);
  cache->Set(id, entry);
  return entry;
}

std::shared_ptr<JSvm> GetJsVm(const std::string& id, const std::string& script) {
  return GetJsVmFor(id, script, false, kNoDeadline);
}

namespace {

ScriptValue RunEntry(const std::string& id, const std::shared_ptr<JSvm>& entry, const std::vector<json::Value>& values,
                     Deadline deadline) {
  auto guard = LockBy(*entry, deadline, 100040005);
  try {
    return entry->VM->CallHandler(values, deadline);
  } catch (...) {
    // A runtime that ran out of memory is not used again.
    if (entry->VM->Broken()) Cache()->DeleteIf(id, [&](const auto& e) { return e == entry; });
    throw;
  }
}

}  // namespace

ScriptValue RunByIdAndScript(const std::string& id, const std::string& script, const std::vector<json::Value>& values,
                             Deadline deadline) {
  return RunEntry(id, GetJsVmFor(id, script, false, deadline), values, deadline);
}

ScriptValue Run(const std::string& script, const std::vector<json::Value>& values, Deadline deadline) {
  const std::string id = Md5Hex(script);
  return RunEntry(id, GetJsVmFor(id, script, true, deadline), values, deadline);
}

std::size_t CachedRuntimes() { return Cache()->ItemCount(); }

}  // namespace service::flow::vorlet
