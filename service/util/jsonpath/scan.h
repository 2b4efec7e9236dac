// Lenient scanning of JSON text: value extents, member and element walks,
// string decoding. Nothing here recurses on the document's nesting, and every
// walk stops once its work budget is spent. Internal to the path resolver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service::util::jsonpath::scan {

// Work left for one resolution: bytes scanned or built and pattern steps.
// Once spent it stays spent, and every walk gives up.
class Budget {
 public:
  explicit Budget(std::size_t units) : left_(units) {}
  bool Spend(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      spent_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool Spent() const { return spent_; }
  std::size_t Left() const { return left_; }

 private:
  std::size_t left_;
  bool spent_ = false;
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End (one past) of the string whose opening quote is at s[i]; s.size() when
// it is not closed.
std::size_t StringEnd(std::string_view s, std::size_t i);

// End of the value that starts at s[i] (not white space). Containers end at
// their matching bracket, counting brackets outside strings; other values run
// to the next white space or delimiter. Unclosed values run to the end.
std::size_t ValueEnd(std::string_view s, std::size_t i);

// The value at the start of s (after white space), or empty.
std::string_view FirstValue(std::string_view s);

// The text of a JSON string (quotes included), escapes resolved; bad escapes
// and unpaired surrogates give U+FFFD.
std::string DecodeString(std::string_view raw);

// True when the JSON string raw (quotes included) decodes to text.
bool StringEquals(std::string_view raw, std::string_view text);

// Calls fn(key, value) for each member of the object raw, in document order,
// key being the raw JSON string; fn returns false to stop. Charges the bytes
// walked to budget and stops when it is spent or the text is malformed.
template <class Fn>
void ForEachMember(std::string_view raw, Budget& budget, Fn&& fn) {
  std::size_t i = 1;
  while (true) {
    i = SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] != '"') return;
    std::size_t key_end = StringEnd(raw, i);
    std::string_view key = raw.substr(i, key_end - i);
    i = SkipSpace(raw, key_end);
    if (i >= raw.size() || raw[i] != ':') return;
    i = SkipSpace(raw, i + 1);
    if (i >= raw.size() || raw[i] == '}' || raw[i] == ',') return;
    std::size_t end = ValueEnd(raw, i);
    if (!budget.Spend(end - i + key.size())) return;
    if (!fn(key, raw.substr(i, end - i))) return;
    i = SkipSpace(raw, end);
    if (i >= raw.size() || raw[i] != ',') return;
    ++i;
  }
}

// Calls fn(element) for each element of the array raw, as ForEachMember does.
template <class Fn>
void ForEachElement(std::string_view raw, Budget& budget, Fn&& fn) {
  std::size_t i = 1;
  while (true) {
    i = SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] == ']' || raw[i] == ',') return;
    std::size_t end = ValueEnd(raw, i);
    if (!budget.Spend(end - i + 1)) return;
    if (!fn(raw.substr(i, end - i))) return;
    i = SkipSpace(raw, end);
    if (i >= raw.size() || raw[i] != ',') return;
    ++i;
  }
}

}  // namespace service::util::jsonpath::scan
