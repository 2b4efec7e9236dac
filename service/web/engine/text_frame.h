// The one place that writes websocket framing by hand: a final text frame
// appended straight to the stream's write-behind layer (write_behind.h),
// between the websocket stream's own (control) writes, so a push costs no
// trip through the stream's write machinery.
//
// It holds only for what this server negotiates: server frames are never
// masked, and no extension (compression) is offered, so the payload goes as
// it is. Offering one means writing such frames through the stream again.
//
// Threads: none of its own; the layer's rules hold (the connection's strand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/web/engine/text_pieces.h"

namespace service::web::engine {

// The header of an unmasked final text frame of `size` payload bytes.
class TextFrameHeader {
 public:
  explicit TextFrameHeader(std::size_t size) {
    bytes_[0] = static_cast<char>(0x81);  // FIN, text
    if (size < 126) {
      bytes_[1] = static_cast<char>(size);
      size_ = 2;
    } else if (size <= 0xFFFF) {
      bytes_[1] = 126;
      bytes_[2] = static_cast<char>(size >> 8);
      bytes_[3] = static_cast<char>(size);
      size_ = 4;
    } else {
      bytes_[1] = 127;
      for (int i = 0; i < 8; ++i) {
        bytes_[2 + i] = static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * (7 - i)));
      }
      size_ = 10;
    }
  }
  std::string_view View() const { return {bytes_, size_}; }

 private:
  char bytes_[10];
  std::size_t size_ = 0;
};

// Appends one text frame to the write-behind layer; false when the layer is
// now beyond its limit (the frame is taken all the same): wait for room
// before the next one.
template <class Layer>
bool AppendTextFrame(Layer& layer, std::string_view text) {
  const TextFrameHeader header(text.size());
  return layer.Append({header.View(), text});
}

// The same for a text shared with other connections: it waits by reference
// (the pointer is copied only then).
template <class Layer>
bool AppendTextFrame(Layer& layer, const SharedText& text) {
  const TextFrameHeader header(text.View.size());
  return layer.Append(header.View(), text);
}

// The same for a text of pieces: its large shared texts wait by reference.
template <class Layer>
bool AppendTextFrame(Layer& layer, const TextPieces& text) {
  const TextFrameHeader header(text.size());
  return layer.Append(header.View(), text);
}

}  // namespace service::web::engine
