// Low-level pieces of the JSON writer, shared by the codecs and by the
// formatter and logger: quoting, numbers, pre-encoded text, layout.
// Everything here writes the platform's JSON: HTML characters escaped, map
// keys in ascending byte order, shortest round-trip floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::json {

using Value = nlohmann::json;

// A byte list: written as standard Base64 text, read from it.
using Bytes = std::vector<std::uint8_t>;

// Pre-encoded JSON text. Written as it is (compacted, HTML characters in its
// strings escaped; empty text writes null); decoding into it keeps the text of
// the value, null included.
struct RawMessage {
  std::string text;

  RawMessage() = default;
  explicit RawMessage(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Appends s as a JSON string: '"' and '\\' escaped, \n \r \t, other control
// characters as \u00XX, U+2028/U+2029 as \u2028/\u2029, each byte of invalid
// UTF-8 as \ufffd, and with escape_html "<", ">", "&" as \u003c, \u003e, \u0026.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
// The size of what AppendQuoted appends of s (to make room for it at once).
std::size_t QuotedSize(std::string_view s, bool escape_html = true);

// Appends v in the shortest form that reads back to the same value of `bits`
// (64 or 32) bits: plain for 1e-6 <= |v| < 1e21 and for 0, else exponent form
// ("1e+21", "1.5e-7"). NaN and infinities throw "json: unsupported value: NaN"
// ("+Inf", "-Inf").
void AppendFloat(std::string& out, double v, int bits = 64);

// Appends a dynamic value: objects in key order, numbers as AppendFloat does.
void AppendValue(std::string& out, const Value& v, bool escape_html = true);

// True for the values omitempty leaves out: null, empty object, empty list.
bool IsEmptyValue(const Value& v);

// Appends the JSON text src without insignificant white space, escaping HTML
// characters and U+2028/U+2029 inside its strings. Throws the decoder's syntax
// error when src is not one valid JSON value.
void AppendCompact(std::string& out, std::string_view src, bool escape_html = true);

// Appends the valid JSON text src laid out with one member or element per
// line: newline, prefix, then indent once per level; "key": value; empty {}
// and [] stay as they are.
void AppendIndent(std::string& out, std::string_view src, std::string_view prefix,
                  std::string_view indent);

// State of one encoding: the output and the guard against reference cycles.
class Encoder {
 public:
  explicit Encoder(std::string& out, bool escape_html = true) : out(out), escape_html(escape_html) {}

  std::string& out;
  bool escape_html;

  // Around writing the target of a shared reference; throws "json: unsupported
  // value: encountered a cycle via *<type>" when p is already being written.
  void EnterPointer(const void* p, std::string (*type_name)());
  void LeavePointer();

 private:
  unsigned ptr_level_ = 0;
  std::vector<const void*> seen_;
};

}  // namespace service::json
