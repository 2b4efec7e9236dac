/*
 * Reads and writes byte lists, as Base64 text or, when reading, also as an array of numbers, and
 * merges one dynamic object into another.
 */
#include "service/json/json.h"

#include "service/json/base64.h"
#include "service/json/value.h"

namespace service::json {

void Codec<Bytes>::Write(Encoder& e, const Bytes& v) {
  e.out += '"';
  AppendBase64(e.out, v);
  e.out += '"';
}

void Codec<Bytes>::Read(Decoder& d, NodeId n, Bytes& out) {
  switch (d.Kind(n)) {
    case NodeKind::kNull:
      out.clear();
      return;
    case NodeKind::kString:
      d.ReadBytes(n, out);
      return;
    case NodeKind::kArray: {
      // A list of byte values reads too.
      Bytes bytes(d.Size(n));
      std::size_t i = 0;
      // Elements go into a separate buffer, so one that fails to decode leaves out as it was.
      d.ForEachElement(n, [&](NodeId element) { Decode(d, element, bytes[i++]); });
      out = std::move(bytes);
      return;
    }
    default:
      d.TypeError(n, TypeName());
  }
}

void MapCopy(const Value& src, Value& dst) {
  // Tested before the kinds, so a null src is accepted whatever dst holds.
  if (src.is_null()) return;
  if (!src.is_object() || !(dst.is_object() || dst.is_null())) {
    throw std::runtime_error("json: MapCopy needs two objects, got " + std::string(src.type_name()) + " and " +
                             std::string(dst.type_name()));
  }
  if (dst.is_null()) dst = Value::object();
  // Replaces whole values; nested objects are not merged.
  for (const auto& [key, value] : src.items()) dst[key] = value;
}

}  // namespace service::json
