// How each type is written as JSON and read back: the Codec<T> trait.
//
// A codec is a struct with
//   static void Write(Encoder& e, const T& v);             // appends v's JSON to e.out
//   static void Read(Decoder& d, NodeId n, T& out);         // decodes node n into out
// and optionally
//   static bool IsEmpty(const T& v);                        // what omitempty leaves out
//   static std::string TypeName();                          // the type as errors name it
//   static constexpr bool kReadsNull = true;                // Read also gets null nodes
// Without kReadsNull a JSON null leaves the target unchanged. Other modules
// specialise Codec for their own types (Codec<MyTime>) next to the type.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/json/decoder.h"
#include "service/json/record.h"
#include "service/json/writer.h"

namespace service::json {

// Declared without a body, so encoding or decoding a type that has no specialisation fails at
// compile time.
template <class T>
struct Codec;

namespace detail {

// The unqualified name of T, taken from the compiler's function signature.
template <class T>
constexpr std::string_view RawTypeName() {
  const std::string_view sig = __PRETTY_FUNCTION__;  // "... [with T = ns::Item; ...]"
  const std::size_t start = sig.find("T = ") + 4;
  // The name ends at ';' when the signature lists more after T, otherwise at the closing ']'.
  const std::size_t end = sig.find_first_of(";]", start);
  const std::string_view full = sig.substr(start, end - start);
  // Only a "::" outside brackets moves the cut, so template arguments keep their qualifiers:
  // "a::Box<b::Item>" becomes "Box<b::Item>". The view stays valid because the signature text has
  // static storage.
  std::size_t cut = 0;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < full.size(); ++i) {
    if (full[i] == '<' || full[i] == '(') ++depth;
    if (full[i] == '>' || full[i] == ')') --depth;
    if (depth == 0 && full[i] == ':' && full[i + 1] == ':') cut = i + 2;
  }
  return full.substr(cut);
}

template <class T>
inline constexpr std::string_view kTypeName = RawTypeName<T>();

// Prefers the name the codec declares, such as "int64" or "[]string", and falls back to the bare
// C++ name for codecs without one, such as the enumeration codec.
template <class T>
std::string TypeNameOf() {
  if constexpr (requires { Codec<T>::TypeName(); }) {
    return std::string(Codec<T>::TypeName());
  } else {
    return std::string(kTypeName<T>);
  }
}

// Asks the codec if it has an IsEmpty. RecordCodec has none, so kOmitEmpty on a record member has
// no effect.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;  // records are never empty
  }
}

// Folds ASCII letters only: "ID" equals "id", while bytes of a multi-byte character must match
// exactly.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The key a member travels under: its explicit key, or its name when the key is empty.
template <class Desc>
constexpr std::string_view KeyOf(const Desc& f) {
  return f.key.empty() ? f.name : f.key;
}

// The field visitors see descriptors as const references, so the type has to be decayed before its
// Member can be named.
template <class Desc>
using MemberOf = typename std::decay_t<Desc>::Member;

}  // namespace detail

// Callers may spell out T, as the vector codec does, to pick the codec by the declared type. A
// string literal deduces char[N], which has a codec of its own.
template <class T>
void Encode(Encoder& e, const T& v) {
  Codec<T>::Write(e, v);
}

// The one place where null is decided for nested values, so codecs should decode their parts
// through here and not call Codec<T>::Read directly. With mode() at kMap a null leaves any target
// as it was. Otherwise it reaches codecs with kReadsNull: an int holding 7 stays 7, while an
// optional is reset.
template <class T>
void Decode(Decoder& d, NodeId n, T& out) {
  if (d.IsNull(n)) {
    if (d.mode() == Decoder::Mode::kMap) return;
    if constexpr (requires { requires Codec<T>::kReadsNull; }) Codec<T>::Read(d, n, out);
    return;
  }
  Codec<T>::Read(d, n, out);
}

// ---- scalars -------------------------------------------------------------

template <>
struct Codec<bool> {
  static void Write(Encoder& e, bool v) { e.out += v ? "true" : "false"; }
  static void Read(Decoder& d, NodeId n, bool& out) { d.ReadBool(n, out); }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

// Names come from size and signedness, not from the C++ spelling, so two distinct 8-byte signed
// types are both "int64". Plain char is an integer here too and is written as a number.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr std::string_view kName = std::is_signed_v<T>
                                                ? (sizeof(T) == 1   ? "int8"
                                                   : sizeof(T) == 2 ? "int16"
                                                   : sizeof(T) == 4 ? "int32"
                                                                    : "int64")
                                                : (sizeof(T) == 1   ? "uint8"
                                                   : sizeof(T) == 2 ? "uint16"
                                                   : sizeof(T) == 4 ? "uint32"
                                                                    : "uint64");
  static void Write(Encoder& e, T v) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    e.out.append(buf, r.ptr);
  }
  static void Read(Decoder& d, NodeId n, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      // The literal is read in 64 bits and checked against T's own limits, so the cast below
      // cannot change the value. For an int8, 300 throws before out is touched.
      d.ReadInt(n, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kName);
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      d.ReadUint(n, v, std::numeric_limits<T>::max(), kName);
      out = static_cast<T>(v);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string TypeName() { return std::string(kName); }
};

// Enumerations travel as their numbers.
template <class T>
  requires std::is_enum_v<T>
struct Codec<T> {
  using Underlying = std::underlying_type_t<T>;
  static void Write(Encoder& e, T v) { Codec<Underlying>::Write(e, static_cast<Underlying>(v)); }
  // Range checking is that of the underlying integer. A number in that range is accepted whether
  // or not an enumerator has it.
  static void Read(Decoder& d, NodeId n, T& out) {
    Underlying v{};
    Codec<Underlying>::Read(d, n, v);
    out = static_cast<T>(v);
  }
  static bool IsEmpty(T v) { return static_cast<Underlying>(v) == 0; }
};

template <>
struct Codec<double> {
  static void Write(Encoder& e, double v) { AppendFloat(e.out, v, 64); }
  static void Read(Decoder& d, NodeId n, double& out) { d.ReadDouble(n, out); }
  // Negative zero compares equal to zero and so counts as empty; NaN does not.
  static bool IsEmpty(double v) { return v == 0; }
  static std::string TypeName() { return "float64"; }
};

template <>
struct Codec<float> {
  static void Write(Encoder& e, float v) { AppendFloat(e.out, v, 32); }
  static void Read(Decoder& d, NodeId n, float& out) { d.ReadFloat(n, out); }
  static bool IsEmpty(float v) { return v == 0; }
  static std::string TypeName() { return "float32"; }
};

template <>
struct Codec<std::string> {
  static void Write(Encoder& e, const std::string& v) { AppendQuoted(e.out, v, e.escape_html); }
  static void Read(Decoder& d, NodeId n, std::string& out) { d.ReadString(n, out); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

// Texts that are only written.
template <>
struct Codec<std::string_view> {
  static void Write(Encoder& e, std::string_view v) { AppendQuoted(e.out, v, e.escape_html); }
  static bool IsEmpty(std::string_view v) { return v.empty(); }
};

template <>
struct Codec<const char*> {
  // A null pointer is written as null and an empty text as "", although IsEmpty treats both as
  // empty.
  static void Write(Encoder& e, const char* v) {
    if (v == nullptr) {
      e.out += "null";
    } else {
      AppendQuoted(e.out, v, e.escape_html);
    }
  }
  static bool IsEmpty(const char* v) { return v == nullptr || *v == '\0'; }
};

template <>
struct Codec<char*> : Codec<const char*> {};

template <std::size_t N>
struct Codec<char[N]> {
  static void Write(Encoder& e, const char (&v)[N]) {
    // Stops at the first NUL or at the end of the array, so a buffer filled without a terminator
    // is written whole and nothing beyond it is read. A char[4] holding 'a', 'b', NUL, NUL gives
    // "ab".
    AppendQuoted(e.out, std::string_view(v, std::find(v, v + N, '\0') - v), e.escape_html);
  }
  static bool IsEmpty(const char (&v)[N]) { return N == 0 || v[0] == '\0'; }
};

template <>
struct Codec<std::nullptr_t> {
  static void Write(Encoder& e, std::nullptr_t) { e.out += "null"; }
  static bool IsEmpty(std::nullptr_t) { return true; }
};

// ---- dynamic value, bytes, pre-encoded text ------------------------------

template <>
struct Codec<Value> {
  // Null is a value of its own here, so Read must see it to store it.
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const Value& v) { AppendValue(e.out, v, e.escape_html); }
  static void Read(Decoder& d, NodeId n, Value& out) { d.ReadValue(n, out); }
  static bool IsEmpty(const Value& v) { return IsEmptyValue(v); }
  static std::string TypeName() { return "interface {}"; }
};

template <>
struct Codec<Bytes> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const Bytes& v);
  static void Read(Decoder& d, NodeId n, Bytes& out);
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static std::string TypeName() { return "[]uint8"; }
};

template <>
struct Codec<RawMessage> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const RawMessage& v) {
    // An empty message still has to produce a value; writing nothing after a key or comma would
    // break the surrounding JSON.
    if (v.empty()) {
      e.out += "null";
    } else {
      AppendCompact(e.out, v.text, e.escape_html);
    }
  }
  // Keeps the node's text undecoded. A null is stored as that text too, unlike in the containers,
  // which a null clears.
  static void Read(Decoder& d, NodeId n, RawMessage& out) { out.text.assign(d.Raw(n)); }
  static bool IsEmpty(const RawMessage& v) { return v.empty(); }
  static std::string TypeName() { return "RawMessage"; }
};

// ---- containers ----------------------------------------------------------

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const std::vector<T, A>& v) {
    e.out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) e.out += ',';
      // For vector<bool>, indexing yields a temporary; binding it to a const reference keeps it
      // alive through the call, and Encode<T> selects the bool codec.
      const T& element = v[i];
      Encode<T>(e, element);
    }
    e.out += ']';
  }
  // Existing elements are decoded into, as far as the list reaches.
  static void Read(Decoder& d, NodeId n, std::vector<T, A>& out) {
    // With mode() at kMap, Decode returns before this point, so there a null keeps the list.
    if (d.IsNull(n)) {
      out.clear();
      return;
    }
    if (d.weak() && d.Kind(n) == NodeKind::kString) {
      ReadSplit(d, n, out);
      return;
    }
    // TypeError throws in every mode, so the lines below can rely on having an array.
    if (d.Kind(n) != NodeKind::kArray) d.TypeError(n, TypeName());
    // Drops surplus elements and value-initialises new ones. Reading [null,5] into {7,8,9} gives
    // {7,5}, because the null leaves the first element alone.
    out.resize(d.Size(n));
    std::size_t i = 0;
    d.ForEachElement(n, [&](NodeId element) {
      if constexpr (std::is_same_v<T, bool>) {
        // vector<bool> hands out proxies that cannot bind to bool&. The copy starts from the
        // current bit so that a null element leaves it unchanged.
        bool b = out[i];
        Decode(d, element, b);
        out[i] = b;
      } else {
        Decode(d, element, out[i]);
      }
      ++i;
    });
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + detail::TypeNameOf<T>(); }

 private:
  // Weak decoding: a text is the list of its parts between commas ("" none).
  static void ReadSplit(Decoder& d, NodeId n, std::vector<T, A>& out) {
    // Rebuilds the text as a JSON array of strings and decodes that weakly, so the elements follow
    // the same conversion rules as any weak text. "1,2" becomes ["1","2"] and fills a vector of
    // int with 1 and 2; "a,,b" has three parts, the middle one empty.
    std::string text;
    d.ReadString(n, text);
    std::string list = "[";
    if (!text.empty()) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = text.find(',', start);
        // After the first part start is at least 1, even when the text opens with a comma, so zero
        // identifies the first part.
        if (start != 0) list += ',';
        AppendQuoted(list, std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    list += ']';
    Decoder parts(list, Decoder::Mode::kWeakMap);
    try {
      // Parts are decoded straight into out, so when a later part fails the earlier ones have
      // already been stored.
      Read(parts, parts.Root(), out);
    } catch (const UnmarshalTypeError&) {
      d.TypeError(n, TypeName());  // name the member's key path and the whole text
    }
  }
};

namespace detail {

template <class M>
void WriteSortedMap(Encoder& e, const M& m) {
  // Sorts pointers to the entries by key, which gives the same output whatever order the map
  // iterates in, without copying values. The map must not change until writing is done.
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& entry : m) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  e.out += '{';
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) e.out += ',';
    first = false;
    AppendQuoted(e.out, entry->first, e.escape_html);
    e.out += ':';
    Encode(e, entry->second);
  }
  e.out += '}';
}

// Each key of the text replaces the map's value with one decoded afresh;
// the map's other keys stay.
template <class M>
void ReadMap(Decoder& d, NodeId n, M& out) {
  using T = typename M::mapped_type;
  if (d.IsNull(n)) {
    out.clear();
    return;
  }
  if (d.Kind(n) != NodeKind::kObject) d.TypeError(n, "map[string]" + TypeNameOf<T>());
  d.ForEachMember(n, [&](std::string_view key, NodeId value) {
    // Starting from T{} means a null value stores the default: {"a":null} turns an int entry "a"
    // from 7 into 0. When a key occurs twice, the later value wins.
    T element{};
    Decode(d, value, element);
    out.insert_or_assign(std::string(key), std::move(element));
  });
}

}  // namespace detail

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const Map& m) {
    // With the standard ordering the map already iterates in the key order that WriteSortedMap
    // would produce, so the sort is skipped. Other comparators go through it to keep the output
    // the same for equal contents.
    if constexpr (std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>) {
      e.out += '{';
      bool first = true;
      for (const auto& [key, value] : m) {
        if (!first) e.out += ',';
        first = false;
        AppendQuoted(e.out, key, e.escape_html);
        e.out += ':';
        Encode(e, value);
      }
      e.out += '}';
    } else {
      detail::WriteSortedMap(e, m);
    }
  }
  static void Read(Decoder& d, NodeId n, Map& out) { detail::ReadMap(d, n, out); }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static std::string TypeName() { return "map[string]" + detail::TypeNameOf<T>(); }
};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>> {
  using Map = std::unordered_map<std::string, T, H, E, A>;
  static constexpr bool kReadsNull = true;
  // Hash order depends on the table's state, so the entries are sorted for stable output.
  static void Write(Encoder& e, const Map& m) { detail::WriteSortedMap(e, m); }
  static void Read(Decoder& d, NodeId n, Map& out) { detail::ReadMap(d, n, out); }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static std::string TypeName() { return "map[string]" + detail::TypeNameOf<T>(); }
};

// ---- none-able references: none <-> null ---------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const std::optional<T>& v) {
    if (v) {
      Encode(e, *v);
    } else {
      e.out += "null";
    }
  }
  // A present value is decoded into, as through a pointer.
  static void Read(Decoder& d, NodeId n, std::optional<T>& out) {
    if (d.IsNull(n)) {
      out.reset();
      return;
    }
    // An empty optional first gets a default value for Decode to fill in. The node is not null
    // here, so the inner codec sees real content.
    if (!out) out.emplace();
    Decode(d, n, *out);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  // Errors name the contained type, as if the optional were not there.
  static std::string TypeName() { return detail::TypeNameOf<T>(); }
};

namespace detail {

// EnterPointer and LeavePointer bracket the encoding of the pointee and must stay paired. The
// address of TypeNameOf<T> is passed instead of its result, so no name string is built for this
// call.
template <class P>
void WritePointer(Encoder& e, const P& p) {
  using T = std::remove_const_t<typename P::element_type>;
  if (!p) {
    e.out += "null";
    return;
  }
  e.EnterPointer(p.get(), &TypeNameOf<T>);
  Encode<T>(e, *p);
  e.LeavePointer();
}

template <class P, class Make>
void ReadPointer(Decoder& d, NodeId n, P& out, Make make) {
  using T = std::remove_const_t<typename P::element_type>;
  if (d.IsNull(n)) {
    out.reset();
    return;
  }
  // A const pointee cannot be written in place. A copy is decoded and then replaces the pointer,
  // so other owners keep the old value, and a failed decode leaves out as it was.
  if constexpr (std::is_const_v<typename P::element_type>) {
    auto fresh = out ? make(*out) : make(T{});
    Decode(d, n, *fresh);
    out = std::move(fresh);
  } else {
    // The existing object is modified in place, so each shared owner sees the change. The make
    // callbacks copy their argument, so T must be copyable as well as default-constructible.
    if (!out) out = make(T{});
    Decode(d, n, *out);
  }
}

}  // namespace detail

// Like a pointer: the target is shared, and decoding writes into it.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const std::shared_ptr<T>& p) { detail::WritePointer(e, p); }
  static void Read(Decoder& d, NodeId n, std::shared_ptr<T>& out) {
    detail::ReadPointer(d, n, out, [](auto&& v) { return std::make_shared<std::remove_const_t<T>>(v); });
  }
  static bool IsEmpty(const std::shared_ptr<T>& p) { return !p; }
  static std::string TypeName() { return detail::TypeNameOf<std::remove_const_t<T>>(); }
};

template <class T>
struct Codec<std::unique_ptr<T>> {
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const std::unique_ptr<T>& p) { detail::WritePointer(e, p); }
  static void Read(Decoder& d, NodeId n, std::unique_ptr<T>& out) {
    detail::ReadPointer(d, n, out, [](auto&& v) { return std::make_unique<std::remove_const_t<T>>(v); });
  }
  static bool IsEmpty(const std::unique_ptr<T>& p) { return !p; }
  static std::string TypeName() { return detail::TypeNameOf<std::remove_const_t<T>>(); }
};

// ---- records -------------------------------------------------------------

namespace detail {

// Whether record T has a member of its own (not inlined) under key.
template <Record T>
bool HasOwnKey(std::string_view key) {
  bool found = false;
  ForEachField<T>([&](const auto& f) {
    using M = MemberOf<decltype(f)>;
    if constexpr (Record<M>) {
      // kInline counts only on members that are records; on other types the flag is ignored and
      // the member keeps its own key.
      if (f.flags & kInline) return;
    }
    if (KeyOf(f) == key) found = true;
  });
  return found;
}

// The records that inline the one being written: their own keys hide the
// inlined members with the same key.
struct Outer {
  bool (*has_own_key)(std::string_view);
  const Outer* next;
  bool Hides(std::string_view key) const {
    for (const Outer* o = this; o != nullptr; o = o->next) {
      if (o->has_own_key(key)) return true;
    }
    return false;
  }
};

template <Record T>
void WriteMembers(Encoder& e, const T& v, bool& first, const Outer* outer = nullptr) {
  ForEachField<T>([&](const auto& f) {
    using M = MemberOf<decltype(f)>;
    const M& m = v.*(f.member);
    if constexpr (Record<M>) {
      if (f.flags & kInline) {
        const Outer self{&HasOwnKey<T>, outer};
        WriteMembers(e, m, first, &self);
        return;
      }
    }
    const std::string_view key = KeyOf(f);
    // Hiding depends on the outer record having the key, not on it being written. If the outer
    // member is left out as empty, the inlined one with that key stays out too.
    if (key == "-" || (outer != nullptr && outer->Hides(key))) return;
    if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
    if (!first) e.out += ',';
    first = false;
    AppendQuoted(e.out, key, e.escape_html);
    e.out += ':';
    Encode<M>(e, m);
  });
}

// Decodes value into the member of v keyed key (fold: ignoring letter case).
// The record's own members come before those of inlined records.
template <Record T>
bool ReadMember(Decoder& d, T& v, std::string_view key, NodeId value, bool fold) {
  // ForEachField has no early exit, so done turns the remaining visits into no-ops and the first
  // match in field order wins.
  bool done = false;
  ForEachField<T>([&](const auto& f) {
    using M = MemberOf<decltype(f)>;
    if (done) return;
    if constexpr (Record<M>) {
      if (f.flags & kInline) return;
    }
    const std::string_view k = KeyOf(f);
    if (k == "-" || !(fold ? EqualFold(k, key) : k == key)) return;
    // Set before decoding: a null that leaves the member unchanged still counts as a match, so no
    // inlined record is tried for the key.
    done = true;
    Decoder::FieldScope scope(d, k);
    Decode<M>(d, value, v.*(f.member));
  });
  if (done) return true;
  ForEachField<T>([&](const auto& f) {
    using M = MemberOf<decltype(f)>;
    if constexpr (Record<M>) {
      if (!done && (f.flags & kInline)) done = ReadMember(d, v.*(f.member), key, value, fold);
    }
  });
  return done;
}

// The map decoder: each member takes the map's entry under its key, else
// under its name, exact match first, then ignoring letter case.
template <Record T>
void ReadMembersByName(Decoder& d, NodeId object, T& v) {
  // Driven by members, not by keys. Inlined records search the same object, so one entry can fill
  // both an outer and an inlined member, where ReadMember fills just one. FindMember returns the
  // first of duplicate keys.
  ForEachField<T>([&](const auto& f) {
    using M = MemberOf<decltype(f)>;
    if constexpr (Record<M>) {
      if (f.flags & kInline) {
        ReadMembersByName(d, object, v.*(f.member));
        return;
      }
    }
    const std::string_view k = KeyOf(f);
    if (k == "-") return;
    NodeId found = d.FindMember(object, k, false);
    if (found == kNoNode) found = d.FindMember(object, k, true);
    // The name is worth a second search only if it differs from the key already tried.
    if (found == kNoNode && f.name != k) {
      found = d.FindMember(object, f.name, false);
      if (found == kNoNode) found = d.FindMember(object, f.name, true);
    }
    if (found == kNoNode) return;
    Decoder::FieldScope scope(d, k);
    Decode<M>(d, found, v.*(f.member));
  });
}

}  // namespace detail

// The generic record codec. Codec<T> of a record is this one, unless a module
// declares an explicit Codec<T> whose bodies forward here from one source file
// (so that a widely included record header does not instantiate it everywhere).
template <Record T>
struct RecordCodec {
  static void Write(Encoder& e, const T& v) {
    e.out += '{';
    bool first = true;
    detail::WriteMembers(e, v, first);
    e.out += '}';
  }
  // Keys without a member are skipped; members the text lacks keep their value.
  static void Read(Decoder& d, NodeId n, T& out) {
    if (d.Kind(n) != NodeKind::kObject) d.TypeError(n, TypeName());
    if (d.mode() == Decoder::Mode::kMap) {
      detail::ReadMembersByName(d, n, out);
      return;
    }
    // Opened after the kind check, so a node that is no object is reported before this record's
    // name comes into scope.
    Decoder::StructScope scope(d, detail::kTypeName<T>);
    d.ForEachMember(n, [&](std::string_view key, NodeId value) {
      // The exact pass covers inlined records as well before case is ignored anywhere: the key
      // "ID" goes to an inlined member "ID" ahead of an own member "id". Repeated keys are decoded
      // in turn into the same member.
      if (!detail::ReadMember(d, out, key, value, false)) detail::ReadMember(d, out, key, value, true);
    });
  }
  static std::string TypeName() { return std::string(detail::kTypeName<T>); }
};

template <Record T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace service::json
