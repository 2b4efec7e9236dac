// The one nesting limit of JSON values, shared by every decoder and every
// recursive walk of a decoded value (copies, frames, log lines, templates).
//
// A hostile publisher or client can send text of any depth; the service's
// walks of a value recurse once per level on a thread's stack, so a deep
// enough value would overflow it and end the process. Hence:
//   - every decoding of text into a value refuses text nested deeper than
//     kMaxDepth with SyntaxError("exceeded max depth") (Decoder, ParseValue);
//   - every recursive walk counts its levels with a DepthGuard and refuses a
//     value nested deeper than kMaxWalkDepth, which a decoded value can reach
//     only inside the few levels the service's own frames put around it.
// kMaxDepth is the decoding limit of the platform's JSON (Go's encoding/json
// has the same); kMaxWalkDepth levels of the heaviest walk (the debug
// printer) take well under a megabyte of stack.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace service::json {

// Containers (objects and lists) nested in one decoded text, at most.
inline constexpr std::size_t kMaxDepth = 10000;
// Levels one recursive walk descends, at most: a decoded value plus the
// levels of the records and frames around it.
inline constexpr std::size_t kMaxWalkDepth = kMaxDepth + 64;

// The message of every refusal: "exceeded max depth".
inline constexpr const char* kMaxDepthMessage = "exceeded max depth";

// Thrown by a walk that went deeper than kMaxWalkDepth.
class DepthError : public std::runtime_error {
 public:
  DepthError() : std::runtime_error(kMaxDepthMessage) {}
};

// One level of a recursive walk on this thread: constructing it past
// kMaxWalkDepth levels throws DepthError. Nested walks of one thread (a walk
// calling another) share the count, so the limit bounds the thread's stack.
class DepthGuard {
 public:
  DepthGuard() {
    if (++level_ > kMaxWalkDepth) {
      --level_;
      throw DepthError();
    }
  }
  ~DepthGuard() { --level_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // True when one more level would be refused (for a walk that does not
  // throw, such as a log line, and writes a marker instead).
  static bool Full() { return level_ >= kMaxWalkDepth; }

 private:
  static inline thread_local std::size_t level_ = 0;
};

// Throws SyntaxError("exceeded max depth", offset) when the JSON text nests
// more than kMaxDepth containers; says nothing of the text's other faults.
// For text that a parser other than Decoder reads (nlohmann's).
void CheckTextDepth(std::string_view text);

}  // namespace service::json
