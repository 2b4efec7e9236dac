// A point in time together with the zone offset it was read or made in: the
// time kind of the SQL rows. Conversions write it in its own zone, so a time
// read in UTC is written with "Z" and one made locally with the local offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/json/codec.h"
#include "service/util/timex/timex.h"

namespace service::entitys {

struct ZonedTime {
  util::timex::Time Instant{};
  std::int32_t Offset = 0;  // seconds east of UTC

  // The instant in the process's local zone (its offset at that instant).
  static ZonedTime Local(util::timex::Time t);
  static ZonedTime UTC(util::timex::Time t);

  bool operator==(const ZonedTime&) const = default;
};

// RFC 3339 with whole seconds: "2024-03-05T14:07:09+08:00", "...Z" in UTC.
std::string FormatRFC3339(const ZonedTime& t);
// RFC 3339 with the fraction's significant digits, as JSON writes a time.
std::string FormatRFC3339Nano(const ZonedTime& t);
// Reads an RFC 3339 text with an optional fraction ("Z" or ±hh:mm); throws
// std::runtime_error naming the text.
ZonedTime ParseRFC3339(std::string_view text);

}  // namespace service::entitys

template <>
struct service::json::Codec<service::entitys::ZonedTime> {
  static void Write(Encoder& e, const service::entitys::ZonedTime& v);
  static void Read(Decoder& d, NodeId n, service::entitys::ZonedTime& out);
  static std::string TypeName() { return "time.Time"; }
};
