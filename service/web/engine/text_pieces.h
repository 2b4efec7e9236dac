// The bytes that frames share: a text with its owner (SharedText), and a
// text made of pieces (TextPieces): bytes of its own with shared texts
// spliced in between them. A frame that differs per subscriber only in its
// small parts (braces, names, numbers) keeps its large parts as texts
// shared with the other subscribers' frames; the write-behind layer
// (write_behind.h) keeps a piece of kShareFrom bytes or more by reference
// while it waits, never copying it per connection, and copies a smaller one.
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

// Bytes of this many or more are shared by reference wherever frames hold
// them (a selection's frame, a connection's bytes waiting to be sent);
// fewer are copied: a reference costs a count of its owners, which every
// connection's thread would change on one cache line.
inline constexpr std::size_t kShareFrom = 4096;

// Bytes shared by many connections' frames, with their owner: the bytes'
// place kept beside the owner, so a connection that writes them reads this,
// not the text object, which lives apart and would be one more cache miss a
// frame for a connection draining a backlog of other values' frames.
struct SharedText {
  SharedText() = default;
  explicit SharedText(std::shared_ptr<const std::string> owner) : Owner(std::move(owner)), View(*Owner) {}
  // Part of another's bytes, kept alive by the same owner.
  SharedText(const SharedText& whole, std::string_view part) : Owner(whole.Owner), View(part) {}

  std::shared_ptr<const std::string> Owner;
  std::string_view View;
};

struct TextPieces {
  struct Shared {
    std::size_t At;  // of Own: the bytes before it
    SharedText Text;
  };
  SharedText Own;  // shared too: a connection keeps a long run of it by reference
  std::vector<Shared> Spliced;  // in order of At

  std::size_t size() const {
    std::size_t n = Own.View.size();
    for (const Shared& s : Spliced) n += s.Text.View.size();
    return n;
  }
  // Calls f(part, owner) for each piece in order: a run of Own, or a
  // spliced text; `owner` keeps it alive (copied only by who keeps it).
  template <class F>
  void Each(F&& f) const {
    const std::string_view own = Own.View;
    std::size_t pos = 0;
    for (const Shared& s : Spliced) {
      if (s.At > pos) f(own.substr(pos, s.At - pos), Own);
      f(s.Text.View, s.Text);
      pos = s.At;
    }
    if (own.size() > pos) f(own.substr(pos), Own);
  }
  // The whole text in one string (tests, and a copy nobody shares).
  std::string Joined() const {
    std::string out;
    out.reserve(size());
    Each([&](std::string_view part, const SharedText&) { out += part; });
    return out;
  }
};

}  // namespace service::web::engine
