/*
 * Finds where JSON values end in raw text and decodes JSON strings, without checking that the text
 * is valid JSON. ValueEnd hands strings to StringEnd and shares its stop table, so brackets inside
 * strings do not count towards the nesting. FirstValue and the walks in scan.h cut values out by
 * these extents; DecodeString and StringEquals take raw strings with their quotes still on.
 */
#include "service/util/jsonpath/scan.h"

#include <array>

#include "service/util/strconv/strconv.h"

namespace service::util::jsonpath::scan {

namespace {

// Characters a scan must stop at: 1 inside strings, 2 inside containers.
constexpr auto kStops = [] {
  // The values are bit flags: the quote's 3 stops both scans, while a bracket's 2 lets a string
  // scan run past it.
  std::array<unsigned char, 256> t{};
  t['"'] = 3;
  t['\\'] = 1;
  for (unsigned char c : {'{', '[', '}', ']'}) t[c] = 2;
  return t;
}();

}  // namespace

std::size_t StringEnd(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  for (++i; i < n; ++i) {
    while (i < n && !(kStops[static_cast<unsigned char>(s[i])] & 1)) ++i;
    if (i >= n) break;
    if (s[i] == '\\') {
      // Steps onto the escaped character, and the loop then steps past it, so an escaped quote
      // does not end the string.
      ++i;
    } else {
      return i + 1;
    }
  }
  return n;
}

std::size_t ValueEnd(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    // The loop starts on the opening bracket, which raises depth to 1 before a closing one can
    // lower it. Bracket kinds are not compared: [1} ends at the brace.
    std::size_t depth = 0;
    const std::size_t n = s.size();
    for (; i < n; ++i) {
      while (i < n && !(kStops[static_cast<unsigned char>(s[i])] & 2)) ++i;
      if (i >= n) break;
      char d = s[i];
      if (d == '"') {
        // One back because the loop's ++i follows; an unclosed string brings i to n and ends the
        // loop.
        i = StringEnd(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Starting after the first character makes the value at least one character long.
  for (++i; i < s.size(); ++i) {
    char d = s[i];
    if (IsSpace(d) || d == ',' || d == ']' || d == '}' || d == ':' || d == '"' || d == '[' || d == '{') break;
  }
  return i;
}

std::string_view FirstValue(std::string_view s) {
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size()) return {};
  return s.substr(i, ValueEnd(s, i) - i);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i], or -1.
long Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string DecodeString(std::string_view raw) {
  std::string out;
  if (raw.empty()) return out;
  std::size_t end = raw.size();
  if (end >= 2 && raw[end - 1] == '"') --end;
  out.reserve(end);
  for (std::size_t i = 1; i < end; ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= end) break;
    switch (raw[i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long r = Hex4(raw, i + 1);
        if (r < 0) {
          strconv::AppendRune(out, strconv::kRuneError);
          break;
        }
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          long lo = (i + 2 < end && raw[i + 1] == '\\' && raw[i + 2] == 'u') ? Hex4(raw, i + 3) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // The next escape is not consumed here, so it is decoded on its own in the next round.
            r = strconv::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = strconv::kRuneError;
        }
        strconv::AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      default: out += raw[i]; break;
    }
  }
  return out;
}

bool StringEquals(std::string_view raw, std::string_view text) {
  if (raw.size() < 2 || raw.back() != '"') return DecodeString(raw) == text;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Without a backslash the raw bytes are already the text, so no decoded copy is built.
  if (inner.find('\\') == std::string_view::npos) return inner == text;
  return DecodeString(raw) == text;
}

}  // namespace service::util::jsonpath::scan
