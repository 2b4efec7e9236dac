#include "service/errors/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace service::errors {
namespace {

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
  uintptr_t pc = 0;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

void IgnoreError(void*, const char*, int) {}

// One state for the process: libbacktrace caches the parsed debug info in it
// and cannot free it. Threaded mode makes concurrent lookups safe.
backtrace_state* State() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function != nullptr) {
    static_cast<std::vector<Frame>*>(data)->push_back(
        Frame{Demangle(function), file != nullptr ? file : "", line, 0});
  }
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

// The frames at one return address: with debug info, the function holding the
// call and the functions inlined into it at that point (innermost first);
// without, the symbol's name from the symbol table or the dynamic linker.
std::vector<Frame> Symbolise(void* return_address) {
  // The call instruction ends just before the return address.
  const auto pc = reinterpret_cast<uintptr_t>(return_address) - 1;
  std::vector<Frame> frames;
  if (backtrace_state* state = State()) {
    backtrace_pcinfo(state, pc, OnPcInfo, IgnoreError, &frames);
    // DWARF often names a member function by its bare name ("TestBody"); the
    // symbol table has the qualified one for the function that holds the pc.
    std::string symbol;
    backtrace_syminfo(state, pc, OnSymInfo, IgnoreError, &symbol);
    if (!symbol.empty()) {
      if (frames.empty()) {
        frames.push_back(Frame{Demangle(symbol.c_str()), "", 0, 0});
      } else {
        frames.back().function = Demangle(symbol.c_str());
      }
    }
  }
  if (!frames.empty()) {
    for (Frame& f : frames) f.pc = pc;
    return frames;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    frames.push_back(Frame{Demangle(info.dli_sname), info.dli_fname != nullptr ? info.dli_fname : "", 0, pc});
    return frames;
  }
  char address[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(address, sizeof address, "%#zx", static_cast<std::size_t>(pc));
  frames.push_back(Frame{address, info.dli_fname != nullptr ? info.dli_fname : "", 0, pc});
  return frames;
}

}  // namespace

namespace {
// Code of this module, judged by its source file when debug info gives one.
bool InErrorsModule(const Frame& frame) {
  if (!frame.file.empty()) {
    const std::string_view file = frame.file;
    return file.find("service/errors/") != std::string_view::npos && !file.ends_with("_test.cpp");
  }
  const std::size_t paren = frame.function.find('(');
  const std::size_t at = frame.function.find("service::errors::");
  return at != std::string::npos && (paren == std::string::npos || at < paren);
}
}  // namespace

StackError::StackError(Error cause, void* const* frames, std::size_t count)
    : cause_(std::move(cause)), count_(std::min(count, kMaxFrames)) {
  std::copy_n(frames, count_, frames_.begin());
}

std::string StackError::StackText() const {
  std::string out;
  // The constructors of this module that recorded the stack (often inlined
  // into the caller) are noise: the stack starts where the error was made.
  bool leading = true;
  for (std::size_t i = 0; i < count_; ++i) {
    for (const Frame& frame : Symbolise(frames_[i])) {
      if (leading && InErrorsModule(frame)) continue;
      leading = false;
      out += '\n';
      out += frame.function;
      if (frame.file.empty()) continue;
      out += "\n\t";
      out += frame.file;
      if (frame.line > 0) {
        out += ':';
        out += std::to_string(frame.line);
      }
    }
  }
  return out;
}

std::vector<StackFrame> StackError::Frames() const {
  std::vector<StackFrame> out;
  bool leading = true;
  for (std::size_t i = 0; i < count_; ++i) {
    for (const Frame& frame : Symbolise(frames_[i])) {
      if (leading && InErrorsModule(frame)) continue;
      leading = false;
      out.push_back(StackFrame{frame.function, frame.file, frame.line, frame.pc});
    }
  }
  return out;
}

std::vector<StackFrame> Symbolise(void* const* frames, std::size_t count) {
  std::vector<StackFrame> out;
  for (std::size_t i = 0; i < count; ++i) {
    for (const Frame& frame : Symbolise(frames[i])) {
      out.push_back(StackFrame{frame.function, frame.file, frame.line, frame.pc});
    }
  }
  return out;
}

std::string StackError::DetailedText() const { return errors::Detailed(*cause_) + StackText(); }

// Not inlined, so the first recorded frame is always the caller's.
__attribute__((noinline)) Error WithStack(Error err) {
  if (!err) return nullptr;
  void* frames[StackError::kMaxFrames + 1];
  const int n = backtrace(frames, static_cast<int>(StackError::kMaxFrames + 1));
  // frames[0] is this function.
  const std::size_t count = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
  return std::make_shared<const StackError>(std::move(err), frames + 1, count);
}

}  // namespace service::errors
