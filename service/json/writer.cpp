/*
 * Writes JSON text: quoted strings, numbers, whole dynamic values, and existing JSON text made
 * compact or indented. Dynamic values are walked recursively, with strings and floats going
 * through the same helpers that other callers use, and output is appended to the caller's string.
 * Two size functions count what escaping would add without writing anything, so their rules have
 * to change together with those of the quoting. The encoder's pointer guard is separate from the
 * walk: its enter and leave calls must be paired and nested.
 */
#include "service/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "service/json/base64.h"
#include "service/json/decoder.h"
#include "service/json/depth.h"
#include "service/json/reencoded.h"
#include "service/json/time_value.h"
#include "service/json/value.h"
#include "service/util/strconv/strconv.h"

namespace service::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Reference cycles are looked for only past this depth, so that ordinary
// values pay nothing.
constexpr unsigned kStartDetectingCycles = 1000;

// Bytes below 0x80 written as they are inside a string.
constexpr std::array<bool, 128> MakeSafeSet(bool html) {
  std::array<bool, 128> safe{};
  // Control characters stay false and so get escaped; 0x7F counts as safe and is written raw.
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = false;
  safe['\\'] = false;
  if (html) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
// Both tables have 128 entries, so callers must test for a byte below 0x80 before they index them.
constexpr auto kSafe = MakeSafeSet(false);
constexpr auto kHtmlSafe = MakeSafeSet(true);

// Needs all three bytes to be present. The mask drops the lowest bit of the last byte, so that A8
// and A9 both match.
bool IsLineSeparator(std::string_view s, std::size_t i) {
  // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// What AppendQuoted adds to the bytes from s[i] on that are not ASCII (one
// sequence, or one invalid byte as \ufffd); i goes past them.
std::size_t NonAsciiGrowth(std::string_view s, std::size_t& i) {
  const std::size_t n = util::strconv::Utf8SequenceLength(s, i);
  if (n == 0) {
    ++i;
    return 5;
  }
  const std::size_t growth = n == 3 && IsLineSeparator(s, i) ? 3 : 0;  // three bytes as \u2028
  i += n;
  return growth;
}

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // The bytes from start to i are waiting to be copied unchanged. They are appended in one piece
  // when something must be escaped, and start then moves past the escaped bytes; the append after
  // the loop writes the last run.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const std::size_t n = util::strconv::Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && IsLineSeparator(s, i)) {
      out.append(s, start, i - start);
      out += "\\u202";
      // The low four bits of the last byte are the final hex digit: A8 gives 8 and A9 gives 9.
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::size_t QuotedSize(std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  std::size_t size = s.size() + 2;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!safe[b]) size += b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' ? 1 : 5;
      ++i;
      continue;
    }
    size += NonAsciiGrowth(s, i);
  }
  return size;
}

std::size_t ReencodedBound(std::string_view src, bool escape_html) {
  // The longest a double is written (AppendFloat) less its shortest
  // exponent form ("1e5").
  constexpr std::size_t kExponentGrowth = 24 - 3;
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  std::size_t size = src.size();
  bool in_string = false;
  std::size_t i = 0;
  while (i < src.size()) {
    const auto b = static_cast<unsigned char>(src[i]);
    if (!in_string) {
      // Only an e after a digit or a point is taken for an exponent, since the e of true and false
      // follows a letter. For 1e20 the 4 bytes grow by 21 to 25, enough for its 21 plain digits.
      if (b == '"') in_string = true;
      else if ((b == 'e' || b == 'E') && i != 0 && (src[i - 1] == '.' || (src[i - 1] >= '0' && src[i - 1] <= '9')))
        size += kExponentGrowth;
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b == '"') {
        in_string = false;
      } else if (b == '\\') {
        // An escape decodes to a text its encoding is no longer than.
        i += i + 1 < src.size() && src[i + 1] == 'u' ? 6 : 2;
        continue;
      } else if (!safe[b]) {
        size += 5;  // as \u00XX
      }
      ++i;
      continue;
    }
    size += NonAsciiGrowth(src, i);
  }
  return size;
}

void AppendFloat(std::string& out, double v, int bits) {
  if (bits == 32) v = static_cast<float>(v);  // a double beyond float's range is an infinity
  if (!std::isfinite(v)) {
    throw std::runtime_error(std::string("json: unsupported value: ") +
                             (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  bool exponent = false;
  if (bits == 32) {
    // The limits are compared as floats because the float nearest 1e-6 lies slightly below the
    // double 1e-6; compared as a double it would wrongly take the exponent form. Zero is excluded
    // as it is below the lower limit but is written plain.
    const float a = std::fabs(static_cast<float>(v));
    exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
  } else {
    const double a = std::fabs(v);
    exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  }
  util::strconv::AppendFloat(out, v, exponent ? 'e' : 'f', -1, bits == 32 ? 32 : 64);
  // e-07 -> e-7; positive and three-digit exponents stay as they are.
  const std::size_t n = out.size();
  // For 1.5e-07 the last four characters are e-07, and erasing the one before the last leaves
  // 1.5e-7. An exponent such as e-10 does not match.
  if (exponent && out.compare(n - 4, 3, "e-0") == 0) out.erase(n - 2, 1);
}

namespace {

void AppendValueAt(std::string& out, const Value& v, bool escape_html, std::size_t level) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get_ref<const Value::boolean_t&>() ? "true" : "false";
      return;
    case Value::value_t::number_integer: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out
      // of room. It writes no terminator, hence the append up to r.ptr.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_integer_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_float:
      AppendFloat(out, v.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const Value::string_t&>(), escape_html);
      return;
    case Value::value_t::binary: {
      // Time values share the binary kind with plain bytes, so they must be picked out before the
      // Base64 branch.
      if (IsTimeValue(v)) {
        AppendQuoted(out, TimeRFC3339(GetTimeValue(v)), escape_html);
        return;
      }
      const auto& bin = v.get_binary();
      out += '"';
      AppendBase64(out, std::span<const std::uint8_t>(bin.data(), bin.size()));
      out += '"';
      return;
    }
    case Value::value_t::array: {
      // level is this call's own copy, so siblings do not add up: in [[1],[2]] the outer list is
      // level 1 and both inner lists are level 2.
      EnterLevel(++level);
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendValueAt(out, e, escape_html, level);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      EnterLevel(++level);
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, key, escape_html);
        out += ':';
        AppendValueAt(out, e, escape_html, level);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendValue(std::string& out, const Value& v, bool escape_html) { AppendValueAt(out, v, escape_html, 0); }

bool IsEmptyValue(const Value& v) {
  // A Value holding "", 0 or false is not empty here and is kept.
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

void AppendCompact(std::string& out, std::string_view src, bool escape_html) {
  // Runs before out is touched, so a syntax error leaves out as it was, and the loop below can
  // rely on closed strings and complete escapes.
  Decoder check(src);  // throws the syntax error of invalid text
  out.reserve(out.size() + src.size());
  bool in_string = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      // The backslash and its character are copied as a pair, so an escaped quote does not end the
      // string.
      out += c;
      out += src[++i];  // valid text: an escape always has its character
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    } else if (escape_html && IsLineSeparator(src, i)) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      // Skips two of the three bytes; the loop's own increment passes the third.
      i += 2;
      continue;
    }
    out += c;
  }
}

// Does not check src: on text that is not valid JSON, a trailing backslash would read past its end
// and brackets could be miscounted. White space between tokens is dropped, so text that is already
// indented is laid out afresh.
void AppendIndent(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  out.reserve(out.size() + src.size() * 2);
  bool in_string = false;
  bool need_indent = false;  // delayed so that {} and [] stay compact
  int depth = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The first token inside a bracket opens the new level. With an indent of two spaces, {"a":[]}
    // puts "a": [] on its own line at depth 1, while the list closes at once and never raises the
    // depth.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendNewline(out, prefix, indent, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        AppendNewline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // A pending indent means the bracket pair is empty and depth was never raised for it, so
        // there is nothing to lower.
        if (need_indent) {
          need_indent = false;
        } else {
          AppendNewline(out, prefix, indent, --depth);
        }
        out += c;
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// The first 1000 levels are only counted. Past them each pointer is searched for among those
// recorded, so an object that points to itself is recorded at level 1001 and found at level 1002.
// The type name comes from a function so that it is built only for the error.
void Encoder::EnterPointer(const void* p, std::string (*type_name)()) {
  if (++ptr_level_ > kStartDetectingCycles) {
    if (std::find(seen_.begin(), seen_.end(), p) != seen_.end()) {
      throw std::runtime_error("json: unsupported value: encountered a cycle via *" + type_name());
    }
    seen_.push_back(p);
  }
}

void Encoder::LeavePointer() {
  // Tests the level before lowering it, to match the test in EnterPointer: exactly the levels that
  // recorded a pointer remove one. Removal also lets the same target appear again beside an
  // earlier use without counting as a cycle.
  if (ptr_level_ > kStartDetectingCycles) seen_.pop_back();
  --ptr_level_;
}

}  // namespace service::json
