// The one nesting limit of JSON values, shared by every decoder and every
// recursive walk of a decoded value (copies, frames, log lines, templates).
//
// A hostile publisher or client can send text of any depth; the service's
// walks of a value recurse once per level on a thread's stack, so a deep
// enough value would overflow it and end the process. Hence:
//   - every decoding of text into a value refuses text nested deeper than
//     kMaxDepth with SyntaxError("exceeded max depth"): Decoder does, and
//     CheckTextDepth goes before nlohmann's parser;
//   - every recursive walk counts its levels (EnterLevel) and refuses a
//     value nested deeper than kMaxWalkDepth, which a decoded value can reach
//     only inside the few levels the service's own frames put around it:
//     AppendValue (and so Marshal) throws DepthError, the fmtx printer
//     writes a marker, the flow template throws.
// A level costs a walk up to about 0.7 KiB of stack (the printer of a debug
// line; a copy or the writer about 0.15 KiB): at the 10000 levels the decoder
// used to allow, the printer took most of a thread's 8 MiB. At 1000 every
// walk of the deepest value fits in 2 MiB (depth_test.cpp), and no document
// of the platform comes near it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace service::json {

// Containers (objects and lists) nested in one decoded text, at most.
inline constexpr std::size_t kMaxDepth = 1000;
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

// For a walk about to enter a container at `level` (1: the value walked is
// a container): throws DepthError past kMaxWalkDepth. Each walk carries its
// own level down its recursion.
inline void EnterLevel(std::size_t level) {
  if (level > kMaxWalkDepth) throw DepthError();
}

// Throws SyntaxError (decoder.h) "exceeded max depth" when the JSON text
// nests more than kMaxDepth containers; says nothing of the text's other
// faults. For text that a parser other than Decoder reads (nlohmann's).
void CheckTextDepth(std::string_view text);

}  // namespace service::json
