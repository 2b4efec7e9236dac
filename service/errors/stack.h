// The error made by WithStack: a cause with the call stack of the point where
// it was wrapped. Callers use WithStack and Detailed (errors.h); this type is
// public so that code can recognise a recorded stack with errors::As.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "service/errors/errors.h"

namespace service::errors {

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

 private:
  Error cause_;
  std::array<void*, kMaxFrames> frames_{};
  std::size_t count_ = 0;
};

}  // namespace service::errors
