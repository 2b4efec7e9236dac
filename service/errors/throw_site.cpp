#include "service/errors/throw_site.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstddef>

namespace service::errors {

namespace {

constexpr std::size_t kFrames = StackError::kMaxFrames;
constexpr std::size_t kKept = 8;  // throws remembered per thread

struct Record {
  const void* object = nullptr;
  std::array<void*, kFrames> frames{};
  std::size_t count = 0;
};

struct Records {
  int depth = 0;  // live scopes
  std::array<Record, kKept> ring{};
  std::size_t next = 0;
};

thread_local Records records;

// The runtime's throw, declared as the compiler declares it (the type as
// void*: std::type_info*).
using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow RealThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

ThrowSiteScope::ThrowSiteScope() { ++records.depth; }
ThrowSiteScope::~ThrowSiteScope() { --records.depth; }

std::vector<StackFrame> ThrowSiteOf(const std::exception& e) {
  // The thrown object is the most derived object of the caught reference.
  const void* object = dynamic_cast<const void*>(&e);
  for (std::size_t i = 0; i < kKept; ++i) {
    const Record& r = records.ring[(records.next + kKept - 1 - i) % kKept];
    if (r.object == object && r.count > 0) return Symbolise(r.frames.data(), r.count);
  }
  return {};
}

}  // namespace service::errors

// The runtime's throw, wrapped: inside a scope it records the stack first.
// This definition takes the place of the C++ runtime's for the program's own
// code; the runtime's is then called through the dynamic linker.
extern "C" [[noreturn]] __attribute__((noinline)) void __cxa_throw(void* object, void* type,
                                                                  void (*destructor)(void*)) {
  using namespace service::errors;
  if (records.depth > 0) {
    Record& r = records.ring[records.next];
    records.next = (records.next + 1) % kKept;
    void* frames[kFrames + 1];
    const int n = backtrace(frames, static_cast<int>(kFrames + 1));
    // frames[0] is this function: the stack starts at the throwing one.
    r.object = object;
    r.count = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
    for (std::size_t i = 0; i < r.count; ++i) r.frames[i] = frames[i + 1];
  }
  RealThrow()(object, type, destructor);
  __builtin_unreachable();
}
