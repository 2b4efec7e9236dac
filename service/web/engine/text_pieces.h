// A text made of pieces: bytes of its own with shared texts spliced in
// between them. A frame that differs per subscriber only in its small parts
// (braces, names, numbers) keeps its large parts as texts shared with the
// other subscribers' frames: the write-behind layer (write_behind.h) writes
// them by reference, never copying them per connection.
//
// Threads: immutable once built; any thread reads it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::web::engine {

// A text shared by many connections' frames, with its bytes' place kept
// beside its owner: a connection that writes it reads this, not the text
// object, which lives apart and would be one more cache miss a frame for a
// connection draining a backlog of other values' frames.
struct SharedText {
  SharedText() = default;
  explicit SharedText(std::shared_ptr<const std::string> owner) : Owner(std::move(owner)), View(*Owner) {}

  std::shared_ptr<const std::string> Owner;
  std::string_view View;
};

struct TextPieces {
  struct Shared {
    std::size_t At;  // of Own: the bytes before it
    std::shared_ptr<const std::string> Text;
  };
  std::string Own;
  std::vector<Shared> Spliced;  // in order of At

  std::size_t size() const {
    std::size_t n = Own.size();
    for (const Shared& s : Spliced) n += s.Text->size();
    return n;
  }
  // The whole text in one string (tests, and a copy nobody shares).
  std::string Joined() const {
    std::string out;
    out.reserve(size());
    std::size_t pos = 0;
    for (const Shared& s : Spliced) {
      out.append(Own, pos, s.At - pos);
      out += *s.Text;
      pos = s.At;
    }
    out.append(Own, pos);
    return out;
  }
};

}  // namespace service::web::engine
