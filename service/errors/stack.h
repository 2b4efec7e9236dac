// The error made by WithStack: a cause with the call stack of the point where
// it was wrapped. Callers use WithStack and Detailed (errors.h); this type is
// public so that code can recognise a recorded stack with errors::As.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace service::errors {

// One frame of a call stack: the function, its source file and line where
// the debug info has them (else the binary's path and 0), and the code
// address (the call instruction's). Inlined functions give several frames
// with one address, innermost first.
struct StackFrame {
  std::string Function;
  std::string File;
  int Line = 0;
  std::uintptr_t Pc = 0;
};

// The frames of return addresses (as backtrace() gives them), innermost
// first.
std::vector<StackFrame> Symbolise(void* const* frames, std::size_t count);

class StackError : public std::exception, public Wrapper, public fmtx::Detailed {
 public:
  static constexpr std::size_t kMaxFrames = 32;

  // cause must not be null; frames are return addresses, innermost first.
  StackError(Error cause, void* const* frames, std::size_t count);

  const char* what() const noexcept override { return cause_->what(); }
  const Error& Cause() const noexcept override { return cause_; }
  // The cause's detailed form followed by this stack.
  std::string DetailedText() const override;
  // This stack alone, each frame as "\n<function>\n\t<file>:<line>".
  std::string StackText() const;
  // This stack's frames, from where the error was made.
  std::vector<StackFrame> Frames() const;

 private:
  Error cause_;
  std::array<void*, kMaxFrames> frames_{};
  std::size_t count_ = 0;
};

}  // namespace service::errors
