// The platform's JSON: Marshal / Unmarshal of records, containers and dynamic
// values, and the copies made through JSON.
//
// Encoding is compact, map keys in ascending byte order, record members in
// declared order, "<", ">", "&" escaped, byte lists as Base64, floats in their
// shortest round-trip form. Decoding matches object keys to record members by
// key, exact match first, then ignoring letter case; unknown keys are
// ignored; a value of the wrong JSON kind fails the decoding; untyped targets
// (Value) get every number as a double. Every failure throws
// std::runtime_error (SyntaxError, UnmarshalTypeError) with the text to show.
//
// The functions returning a Value need value.h included where they are used.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/json/codec.h"
#include "service/json/decoder.h"
#include "service/json/record.h"
#include "service/json/writer.h"

namespace service::json {

// Appends v's JSON to out; without escape_html "<", ">", "&" stay as they are.
template <class T>
void AppendMarshal(std::string& out, const T& v, bool escape_html = true) {
  Encoder e(out, escape_html);
  Encode(e, v);
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  AppendMarshal(out, v);
  return out;
}

// Marshal laid out one member or element per line: each line after the first
// starts with prefix and then indent once per nesting level.
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  AppendIndent(out, Marshal(v), prefix, indent);
  return out;
}

// Decodes data into out. The text is checked whole before out is touched.
template <class T>
void Unmarshal(std::string_view data, T& out) {
  Decoder d(data);
  Decode(d, d.Root(), out);
}

// The value as a dynamic value, through JSON (numbers become doubles, object
// keys sorted).
template <class T, class V = Value>
V ToValue(const T& v) {
  V out;
  Unmarshal(Marshal(v), out);
  return out;
}

// Decodes a dynamic value into out as Unmarshal decodes its JSON text.
template <class T>
void FromValue(const Value& v, T& out) {
  std::string text;
  AppendValue(text, v);
  Unmarshal(text, out);
}

// Copies src into dst through JSON: what survives encoding src and decoding
// the text into dst. Fails with "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: <error>" or "unable to unmarshal into dst: <error>".
template <class Dst, class Src>
void CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) throw std::runtime_error("dst cannot be nil");
  if (src == nullptr) throw std::runtime_error("src cannot be nil");
  std::string data;
  try {
    data = Marshal(*src);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("unable to marshal src: ") + e.what());
  }
  try {
    Unmarshal(data, *dst);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("unable to unmarshal into dst: ") + e.what());
  }
}

// Puts every key and value of src into dst, replacing values under equal
// keys. A null src copies nothing; a null dst becomes an object; any kind
// other than object fails.
void MapCopy(const Value& src, Value& dst);

template <class T, class C, class A>
void MapCopy(const std::map<std::string, T, C, A>& src, std::map<std::string, T, C, A>& dst) {
  for (const auto& [key, value] : src) dst.insert_or_assign(key, value);
}

template <class T, class H, class E, class A>
void MapCopy(const std::unordered_map<std::string, T, H, E, A>& src, std::unordered_map<std::string, T, H, E, A>& dst) {
  for (const auto& [key, value] : src) dst.insert_or_assign(key, value);
}

// Decodes a text-keyed map into a record the way the configuration merger
// does: each member takes the entry under its key, else under its member
// name, exact match first, then ignoring letter case; numbers convert between
// integer and float members (fractions dropped); null and absent entries
// leave members unchanged; other kinds that do not fit fail.
template <class T>
void MapToStruct(T& dst, const Value& src) {
  std::string text;
  AppendValue(text, src);
  Decoder d(text, Decoder::Mode::kMap);
  Decode(d, d.Root(), dst);
}

// MapToStruct with weak typing, as the configuration loader decodes: texts
// convert to numbers and booleans, numbers and booleans to text, a text to a
// list by splitting at ",", a text to a duration ("30s", "5m", or a bare
// number of nanoseconds). A value that still does not fit fails, naming the
// member's key path.
template <class T>
void WeakMapToStruct(T& dst, const Value& src) {
  std::string text;
  AppendValue(text, src);
  Decoder d(text, Decoder::Mode::kWeakMap);
  Decode(d, d.Root(), dst);
}

}  // namespace service::json
