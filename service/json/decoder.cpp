/*
 * Parses JSON text in one pass into a flat vector of nodes and then reads single nodes into C++
 * values on request. The constructor runs the Parser over the whole text and throws SyntaxError if
 * it is malformed, so the readers rely on valid literals and escapes without checking again. Nodes
 * hold positions in the text, which is decoded when a reader asks for it. The readers check the
 * node's kind, apply the looser conversions of weak mode, and report a mismatch through TypeError,
 * which throws with the current member path.
 */
#include "service/json/decoder.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "service/json/base64.h"
#include "service/json/depth.h"
#include "service/json/reencoded.h"
#include "service/json/value.h"
#include "service/json/writer.h"
#include "service/util/strconv/strconv.h"

namespace service::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The offending byte as syntax errors show it: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else if (c < 0x80) {
        q += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xAD) {
        // The byte read as a code point; these are not printable.
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else {
        // Bytes from 0xA0 up are shown as the code point of the same number, so 0xE9 appears as
        // 'é' even inside a multi-byte sequence.
        util::strconv::AppendRune(q, c);
      }
  }
  q += '\'';
  return q;
}

// Whether a number literal that does not fit a float is too small (rounds to
// zero) rather than too large: its decimal magnitude is below one.
bool MagnitudeBelowOne(std::string_view lit) {
  std::size_t i = lit.empty() || lit[0] != '-' ? 0 : 1;
  const std::size_t int_start = i;
  while (i < lit.size() && IsDigit(lit[i])) ++i;
  const std::size_t int_len = i - int_start;
  // The decimal exponent of the first nonzero digit, before the written exponent is added.
  long long power = 0;
  bool found = false;
  for (std::size_t k = int_start; k < int_start + int_len; ++k) {
    if (lit[k] != '0') {
      // "1234" gives 3, the power of ten of its leading digit.
      power = static_cast<long long>(int_len - (k - int_start)) - 1;
      found = true;
      break;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    const std::size_t frac_start = ++i;
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (!found && lit[i] != '0') {
        // "0.005" finds its digit at offset 2 and gives -3.
        power = -static_cast<long long>(i - frac_start + 1);
        found = true;
      }
    }
  }
  long long exponent = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      // Digits beyond this bound are skipped, which keeps the sum far from overflow while the sign
      // of the result is already settled.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lit[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "0.005e2" gives -3 + 2 = -1 and is below one; "1e400" gives 400 and is not. A literal of zeros
  // alone is below one.
  return !found || power + exponent < 0;
}

// Parses a number literal; false when it is too large for the type. Values
// too small for it become a zero of the literal's sign.
template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  F v{};
  // The end pointer is not compared, because callers pass number literals the Parser has already
  // matched in full.
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc{}) {
    out = v;
    return true;
  }
  // from_chars reports the same error for values too large and too small, so the literal's
  // magnitude decides. "-1e-400" becomes negative zero, while "1e400" fails.
  if (r.ec == std::errc::result_out_of_range && MagnitudeBelowOne(lit)) {
    out = lit[0] == '-' ? -F{0} : F{0};
    return true;
  }
  return false;
}

bool ParseInteger(std::string_view lit, std::int64_t& out) {
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // The whole literal must be used up: "1.5" and "1e3" stop early and return false. By then out
  // may hold the leading digits, so callers must not use it after a failure.
  return r.ec == std::errc{} && r.ptr == lit.data() + lit.size();
}

bool ParseInteger(std::string_view lit, std::uint64_t& out) {
  // For an unsigned target from_chars takes no minus sign, so "-1" fails here.
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc{} && r.ptr == lit.data() + lit.size();
}

bool WholeFloat(std::string_view lit, double& out) {
  if (lit.empty()) return false;
  // from_chars does not accept a leading plus sign, so it is removed first. "Whole" means that the
  // entire text is consumed, not that the value is an integer.
  if (lit[0] == '+') lit.remove_prefix(1);
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc{} && r.ptr == lit.data() + lit.size();
}

// The texts the platform reads as booleans.
bool ParseBoolText(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void CheckTextDepth(std::string_view text) {
  // Counts brackets without parsing, so it does not check that they match. Brackets inside strings
  // are ignored.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Tested before counting: kMaxDepth open containers are allowed and the next one is refused
      // at its position.
      if (depth >= kMaxDepth) throw SyntaxError(kMaxDepthMessage, i);
      // The depth > 0 test on closing brackets below keeps a stray one from wrapping the unsigned
      // count.
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

// Checks the grammar and appends nodes in text order: a container, then its contents, with each
// object key as a string node right before its value. An explicit stack of open containers
// replaces recursion. Nodes are addressed by index because the vector may move them as it grows.
class Decoder::Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes) : text_(text), nodes_(nodes) {}

  void Run() {
    struct Frame {
      NodeId node;
      bool object;
    };
    std::vector<Frame> stack;
    // True when a value must come next, false when a container has just closed and is itself the
    // finished value.
    bool expect_value = true;
    for (;;) {
      if (expect_value) {
        SkipSpace();
        if (AtEnd()) EndOfInput();
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
          // Deeper nesting is refused, which also bounds the recursion of the
          // codecs and of Build.
          if (stack.size() >= kMaxDepth) throw SyntaxError(kMaxDepthMessage, pos_);
          const bool object = c == '{';
          const NodeId id = Push(object ? NodeKind::kObject : NodeKind::kArray, pos_);
          ++pos_;
          stack.push_back({id, object});
          SkipSpace();
          if (AtEnd()) EndOfInput();
          // Empty containers close here, since only the position after the opening bracket may
          // lack a value. In "[1,]" the bracket follows a comma and fails as the beginning of a
          // value.
          if (text_[pos_] == (object ? '}' : ']')) {
            Close(stack.back().node);
            stack.pop_back();
          } else {
            if (object) Key();
            continue;
          }
        } else if (c == '"') {
          String();
        } else if (c == '-' || IsDigit(c)) {
          Number();
        } else if (c == 't') {
          Literal("true", NodeKind::kTrue);
        } else if (c == 'f') {
          Literal("false", NodeKind::kFalse);
        } else if (c == 'n') {
          Literal("null", NodeKind::kNull);
        } else {
          Fail("looking for beginning of value");
        }
      }
      // A value is complete: continue the container around it.
      if (stack.empty()) {
        SkipSpace();
        if (!AtEnd()) Fail("after top-level value");
        return;
      }
      const Frame top = stack.back();
      // Runs once per finished value, and keys do not pass here, so an object's count is its
      // number of members.
      ++nodes_[top.node].count;
      SkipSpace();
      if (AtEnd()) EndOfInput();
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        if (top.object) {
          // A comma in an object must be followed by another key, so {"a":1,} is refused at the
          // brace.
          SkipSpace();
          if (AtEnd()) EndOfInput();
          Key();
        }
        expect_value = true;
      } else if (c == (top.object ? '}' : ']')) {
        Close(top.node);
        stack.pop_back();
        expect_value = false;
      } else {
        Fail(top.object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  [[noreturn]] void Fail(const char* context) const {
    throw SyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(text_[pos_])) + " " + context,
                      pos_);
  }
  [[noreturn]] void EndOfInput() const { throw SyntaxError("unexpected end of JSON input", text_.size()); }

  NodeId Push(NodeKind kind, std::size_t begin) {
    Node node;
    node.kind = kind;
    node.begin = begin;
    node.end = begin;
    // Correct as it stands for nodes without children; Close overwrites it for containers. In
    // [1,2] the array is node 0 and the numbers are nodes 1 and 2 with next 2 and 3; closing sets
    // the array's next to 3, just past its contents.
    node.next = nodes_.size() + 1;
    nodes_.push_back(node);
    return nodes_.size() - 1;
  }
  void Close(NodeId id) {
    // pos_ is on the closing bracket, so end lands one past it.
    ++pos_;
    nodes_[id].end = pos_;
    nodes_[id].next = nodes_.size();
  }

  // An object key and its colon.
  void Key() {
    if (text_[pos_] != '"') Fail("looking for beginning of object key string");
    String();
    SkipSpace();
    if (AtEnd()) EndOfInput();
    if (text_[pos_] != ':') Fail("after object key");
    ++pos_;
  }

  void String() {
    const NodeId id = Push(NodeKind::kString, pos_);
    // Stays true for pure ASCII without escapes, which lets StringView return the text itself with
    // no copy.
    bool plain = true;
    ++pos_;
    for (;;) {
      if (AtEnd()) EndOfInput();
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++pos_;
        if (AtEnd()) EndOfInput();
        switch (text_[pos_]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++pos_;
            break;
          case 'u':
            ++pos_;
            for (int k = 0; k < 4; ++k, ++pos_) {
              if (AtEnd()) EndOfInput();
              if (HexValue(text_[pos_]) < 0) Fail("in \\u hexadecimal character escape");
            }
            break;
          default:
            Fail("in string escape code");
        }
        // The escape has already been stepped over, so the advance at the bottom of the loop must
        // not run.
        continue;
      }
      if (c < 0x20) Fail("in string literal");
      if (c >= 0x80) plain = false;
      ++pos_;
    }
    ++pos_;
    // The range takes in both quotes; StringView strips one character at each end.
    nodes_[id].end = pos_;
    nodes_[id].plain = plain;
  }

  void Digits() {
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }

  void Number() {
    const NodeId id = Push(NodeKind::kNumber, pos_);
    if (text_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) EndOfInput();
      if (!IsDigit(text_[pos_])) Fail("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0 and the 1 is then refused
    // as an unexpected character.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) EndOfInput();
      if (!IsDigit(text_[pos_])) Fail("after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) EndOfInput();
      if (text_[pos_] == '+' || text_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) EndOfInput();
      }
      if (!IsDigit(text_[pos_])) Fail("in exponent of numeric literal");
      Digits();
    }
    nodes_[id].end = pos_;
  }

  void Literal(std::string_view word, NodeKind kind) {
    const NodeId id = Push(kind, pos_);
    ++pos_;
    // Starts at 1 because the caller chose the word by its first letter.
    for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (AtEnd()) EndOfInput();
      if (text_[pos_] != word[k]) {
        const std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        Fail(context.c_str());
      }
    }
    nodes_[id].end = pos_;
  }

  std::string_view text_;
  std::vector<Node>& nodes_;
  std::size_t pos_ = 0;
};

Decoder::Decoder(std::string_view text, Mode mode) : text_(text), mode_(mode) {
  nodes_.reserve(16);
  Parser(text, nodes_).Run();
}

NodeId Decoder::FindMember(NodeId object, std::string_view key, bool fold) const {
  NodeId found = kNoNode;
  ForEachMember(object, [&](std::string_view k, NodeId value) {
    // Keeps the first match in text order when a key is repeated.
    if (found == kNoNode && (fold ? EqualFoldAscii(k, key) : k == key)) found = value;
  });
  return found;
}

// The result points either into the decoder's text or into scratch, so it is valid only while both
// live and scratch is left unchanged.
std::string_view Decoder::StringView(NodeId n, std::string& scratch) const {
  const Node& node = nodes_[n];
  const std::string_view body = text_.substr(node.begin + 1, node.end - node.begin - 2);
  if (node.plain) return body;
  scratch.clear();
  scratch.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      // The Parser has made sure that a character follows the backslash, and four hex digits
      // follow a 'u'.
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          const auto hex4 = [&](std::size_t at) {
            char32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexValue(body[at + k]));
            return v;
          };
          char32_t cp = hex4(i);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate pairs with a following low one; anything else
            // is a lone surrogate and reads as U+FFFD.
            bool paired = false;
            if (cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
                HexValue(body[i + 2]) >= 0 && HexValue(body[i + 3]) >= 0 && HexValue(body[i + 4]) >= 0 &&
                HexValue(body[i + 5]) >= 0) {
              const char32_t low = hex4(i + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
                paired = true;
              }
            }
            // i has moved past the first escape only, so an escape that failed to pair is decoded
            // on its own in the next round.
            if (!paired) cp = 0xFFFD;
          }
          util::strconv::AppendRune(scratch, cp);
          break;
        }
        default: scratch += e;  // '"', '\\', '/'
      }
      continue;
    }
    if (c < 0x80) {
      scratch += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = util::strconv::Utf8SequenceLength(body, i);
    if (len == 0) {
      scratch += "\xEF\xBF\xBD";
      // Moves on by one byte, so a valid sequence right after a bad byte is still recognised.
      ++i;
    } else {
      scratch.append(body, i, len);
      i += len;
    }
  }
  return scratch;
}

std::size_t DecodedBound(std::string_view src) {
  std::size_t size = src.size();
  std::size_t i = 0;
  while (i < src.size()) {
    if (i + 8 <= src.size()) {  // eight ASCII bytes at a time: most of a payload
      std::uint64_t word = 0;
      std::memcpy(&word, src.data() + i, sizeof word);
      // The mask tests the top bit of all eight bytes, so the result does not depend on byte
      // order. memcpy avoids an unaligned read.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(src[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = util::strconv::Utf8SequenceLength(src, i);
    if (n == 0) size += 2;  // read as U+FFFD (StringView)
    i += n == 0 ? 1 : n;
  }
  return size;
}

void Decoder::ReadBool(NodeId n, bool& out) const {
  // Weak mode also takes numbers, where nonzero is true, and texts, where the empty one is false.
  // True and false themselves fall through to the switch below.
  if (weak()) {
    if (Kind(n) == NodeKind::kNumber) {
      double d = 0;
      if (!ParseFloating(Raw(n), d)) TypeError(n, "bool");
      out = d != 0;
      return;
    }
    if (Kind(n) == NodeKind::kString) {
      std::string scratch;
      const std::string_view text = StringView(n, scratch);
      if (text.empty()) {
        out = false;
        return;
      }
      if (!ParseBoolText(text, out)) TypeError(n, "bool");
      return;
    }
  }
  switch (Kind(n)) {
    case NodeKind::kTrue: out = true; return;
    case NodeKind::kFalse: out = false; return;
    default: TypeError(n, "bool");
  }
}

namespace {

// Both integer readers: T is std::int64_t or std::uint64_t, and [lo, hi) the
// doubles that convert to T.
template <class T>
void ReadInteger(const Decoder& d, NodeId n, T& out, T min, T max, std::string_view type_name, double lo,
                 double hi) {
  // Tries an exact integer first and a floating value second, so 9007199254740993 keeps its last
  // digit, which a double would lose. out is assigned once all checks have passed.
  const NodeKind kind = d.Kind(n);
  if (d.weak() && (kind == NodeKind::kTrue || kind == NodeKind::kFalse)) {
    out = kind == NodeKind::kTrue ? 1 : 0;
    return;
  }
  const bool weak_text = d.weak() && kind == NodeKind::kString;
  if (!weak_text && kind != NodeKind::kNumber) d.TypeError(n, type_name);
  std::string scratch;
  const std::string_view text = weak_text ? d.StringView(n, scratch) : d.Raw(n);
  T v = 0;
  // Empty weak text skips parsing and reads as 0.
  if (!(weak_text && text.empty()) && !ParseInteger(text, v)) {
    double f = 0;
    // Weak text takes a whole float; the map decoder takes any number for an
    // integer and drops the fraction.
    const bool parsed = weak_text ? WholeFloat(text, f) : d.mode() == Decoder::Mode::kMap && ParseFloating(text, f);
    // The comparisons are negated so that NaN, which weak text can spell, fails them too. This
    // must come before the cast, which is undefined for values outside T.
    if (!parsed || !(f >= lo) || !(f < hi)) d.TypeError(n, type_name, !weak_text);
    // Truncates toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    v = static_cast<T>(std::trunc(f));
  }
  // lo and hi cover the 64-bit type; this is the limit of the narrower target, so 300 is refused
  // for an int8.
  if (v < min || v > max) d.TypeError(n, type_name, !weak_text);
  out = v;
}

}  // namespace

void Decoder::ReadInt(NodeId n, std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view type_name) const {
  // The upper bound is 2^63 and is excluded: the largest int64 has no exact double and would round
  // up to it.
  ReadInteger<std::int64_t>(*this, n, out, min, max, type_name, -9223372036854775808.0, 9223372036854775808.0);
}

void Decoder::ReadUint(NodeId n, std::uint64_t& out, std::uint64_t max, std::string_view type_name) const {
  ReadInteger<std::uint64_t>(*this, n, out, 0, max, type_name, 0, 18446744073709551616.0);
}

void Decoder::ReadDouble(NodeId n, double& out) const {
  if (weak() && (Kind(n) == NodeKind::kTrue || Kind(n) == NodeKind::kFalse)) {
    out = Kind(n) == NodeKind::kTrue ? 1 : 0;
    return;
  }
  if (weak() && Kind(n) == NodeKind::kString) {
    std::string scratch;
    const std::string_view text = StringView(n, scratch);
    // Set first so that empty weak text reads as 0.
    out = 0;
    if (!text.empty() && !WholeFloat(text, out)) TypeError(n, "float64");
    return;
  }
  if (Kind(n) != NodeKind::kNumber) TypeError(n, "float64");
  if (!ParseFloating(Raw(n), out)) TypeError(n, "float64", true);
}

void Decoder::ReadFloat(NodeId n, float& out) const {
  if (weak() && Kind(n) != NodeKind::kNumber) {
    double d = 0;
    ReadDouble(n, d);
    out = static_cast<float>(d);
    return;
  }
  if (Kind(n) != NodeKind::kNumber) TypeError(n, "float32");
  // Parsed directly as a float, so the literal is rounded once and not first to a double.
  if (!ParseFloating(Raw(n), out)) TypeError(n, "float32", true);
}

void Decoder::ReadString(NodeId n, std::string& out) const {
  if (weak() && Kind(n) == NodeKind::kNumber) {
    // The literal is taken as written, so 1.50 becomes "1.50" and not "1.5".
    out.assign(Raw(n));
    return;
  }
  if (weak() && (Kind(n) == NodeKind::kTrue || Kind(n) == NodeKind::kFalse)) {
    out = Kind(n) == NodeKind::kTrue ? "1" : "0";
    return;
  }
  if (Kind(n) != NodeKind::kString) TypeError(n, "string");
  std::string scratch;
  const std::string_view s = StringView(n, scratch);
  // Equal pointers mean that the text was decoded into scratch, which can be moved out. Otherwise
  // the view is in the decoder's text and must be copied.
  if (s.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(s);
  }
}

void Decoder::ReadBytes(NodeId n, std::vector<std::uint8_t>& out) const {
  if (Kind(n) != NodeKind::kString) TypeError(n, "[]uint8");
  std::string scratch;
  // Escapes are resolved before the Base64 is read. Bad Base64 surfaces as the runtime_error
  // thrown by Base64Decode, not through TypeError.
  out = Base64Decode(StringView(n, scratch));
}

Value Decoder::Build(NodeId n) const {
  switch (Kind(n)) {
    case NodeKind::kNull: return nullptr;
    case NodeKind::kFalse: return false;
    case NodeKind::kTrue: return true;
    case NodeKind::kNumber: {
      double d = 0;
      // Numbers become doubles without exception here, so integers beyond 2^53 may lose their last
      // digits.
      if (!ParseFloating(Raw(n), d)) TypeError(n, "float64", true);
      return d;
    }
    case NodeKind::kString: {
      std::string s;
      ReadString(n, s);
      return s;
    }
    case NodeKind::kArray: {
      Value list = Value::array();
      auto& elements = list.get_ref<Value::array_t&>();
      elements.reserve(Size(n));
      ForEachElement(n, [&](NodeId e) { elements.push_back(Build(e)); });
      return list;
    }
    case NodeKind::kObject: {
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      // Assignment by key lets the last of repeated keys win.
      ForEachMember(n, [&](std::string_view key, NodeId v) { members[std::string(key)] = Build(v); });
      return object;
    }
  }
  return nullptr;
}

void Decoder::ReadValue(NodeId n, Value& out) const {
  // An object read into an existing object merges at the top level only: {"a":{"y":1}} into
  // {"a":{"x":2},"b":3} replaces "a" as a whole and keeps "b".
  if (Kind(n) == NodeKind::kObject && out.is_object()) {
    auto& members = out.get_ref<Value::object_t&>();
    ForEachMember(n, [&](std::string_view key, NodeId v) {
      // Built before the key is looked up, so a value that throws does not leave an empty entry
      // behind.
      Value built = Build(v);
      members[std::string(key)] = std::move(built);
    });
    return;
  }
  out = Build(n);
}

std::string Decoder::Context() const {
  std::string path;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i != 0) path += '.';
    path += path_[i];
  }
  return path;
}

// Throws on each path, and the readers depend on that: they carry on after the call as if the kind
// or value had been checked.
void Decoder::TypeError(NodeId n, std::string_view type_name, bool with_literal) const {
  std::string what;
  switch (Kind(n)) {
    case NodeKind::kNull: what = "null"; break;
    case NodeKind::kFalse:
    case NodeKind::kTrue: what = "bool"; break;
    case NodeKind::kNumber: what = "number"; break;
    case NodeKind::kString: what = "string"; break;
    case NodeKind::kArray: what = "array"; break;
    case NodeKind::kObject: what = "object"; break;
  }
  if (mode() == Mode::kMap) {
    std::string kind;
    switch (Kind(n)) {
      case NodeKind::kNumber: kind = "float64"; break;
      case NodeKind::kArray: kind = "[]interface {}"; break;
      case NodeKind::kObject: kind = "map[string]interface {}"; break;
      default: kind = what;
    }
    std::string scratch;
    // Strings are shown decoded and without quotes, other kinds as they stand in the text.
    const std::string_view shown = Kind(n) == NodeKind::kString ? StringView(n, scratch) : Raw(n);
    throw UnmarshalTypeError("1 error(s) decoding:\n\n* '" + Context() + "' expected type '" +
                             std::string(type_name) + "', got unconvertible type '" + kind + "', value: '" +
                             std::string(shown) + "'");
  }
  // Adds the literal when the kind was right but the value did not fit, giving for instance
  // "number 300".
  if (with_literal) {
    what += ' ';
    what += Raw(n);
  }
  std::string message = "json: cannot unmarshal " + what + " into ";
  // Inside a record the message names the field, as in "into field Item.size of type int8"; at the
  // top level, with no record or path, it says "value".
  if (!struct_.empty() || !path_.empty()) {
    message += "field ";
    message += struct_;
    message += '.';
    message += Context();
  } else {
    message += "value";
  }
  message += " of type ";
  message += type_name;
  throw UnmarshalTypeError(message);
}

}  // namespace service::json
