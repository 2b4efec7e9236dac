/*
 * Turns bytes into padded Base64 text and back. Encoding cuts each group of three bytes, taken as
 * a 24-bit number, into four 6-bit symbols, and both Base64Encode forms go through AppendBase64.
 * Decoding reverses this with a table built from the same alphabet at compile time, and throws on
 * input that does not fit.
 */
#include "service/json/base64.h"

#include <array>
#include <stdexcept>

namespace service::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  // 0xff marks bytes outside the alphabet; it cannot clash with a symbol, whose value is at most
  // 63.
  for (auto& m : map) m = 0xff;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return map;
}
constexpr auto kDecodeMap = MakeDecodeMap();

[[noreturn]] void Corrupt(std::size_t offset) {
  throw std::runtime_error("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, and the missing low bits count as zero. The single byte 0x4D gives
  // 0x4D0000, so the symbols are 19 and 16 and the text is "TQ==".
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::vector<std::uint8_t> Base64Decode(std::string_view src) {
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // One quantum of up to four symbols; padding ends the input.
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        Corrupt(si - j);
      }
      const char in = src[si++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Undoes the loop's ++j, so a line break takes no symbol slot. At j == 0 the unsigned
        // value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') Corrupt(si - 1);
      // A byte needs eight bits and one symbol carries six, so padding can start at the third
      // symbol at the earliest.
      if (j < 2) Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) Corrupt(src.size());
        if (src[si] != '=') Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) Corrupt(si);
      // Two symbols yield one byte and three yield two.
      dlen = j;
      end = true;
      break;
    }
    const std::uint32_t v = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                            (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (dlen >= 4) out.push_back(static_cast<std::uint8_t>(v));
    if (end) break;
  }
  return out;
}

}  // namespace service::json
