// The one text of a frame that is the same for every subscriber of a value:
// {"code":200,"data":...} written in one allocation. Plain functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/json/json.h"
#include "service/json/reencoded.h"

namespace app::api {

// What a {"code":200,"data":...} frame starts with.
inline constexpr std::string_view kDataFrameHead = R"({"code":200,"data":)";

// The "data" of a frame that is the same for every subscriber: the value's
// JSON, appended.
struct MarshalData {
  template <class T>
  void operator()(std::string& out, const T& value) const {
    service::json::AppendMarshal(out, value);
  }
};

// {"code":200,"data":<what marshal appends of data>} in one text. `reserve`:
// the bytes it is expected to take (a large value's message size), so that
// it is written in place, without the copies of a text that grows (a
// reserved page never written is not resident).
template <class T, class Data>
std::string DataFrameOf(const T& data, const Data& marshal, std::size_t reserve = 0) {
  std::string out;
  out.reserve(kDataFrameHead.size() + reserve + 256);
  out += kDataFrameHead;
  marshal(out, data);
  out += '}';
  return out;
}

// The most the frame of a value decoded from a message can take: its
// payload written again (escaping and number forms, json::ReencodedBound),
// the topic's parts (a kind copies some into its value, a record's name at
// most twice) and the frame's own members; `grown`: what the value's text
// grew by in its handler (a warning's placeholders replaced). Made in one
// pass over the payload, the frame itself not made: a small value's weight
// before anyone knows whether a subscriber takes it.
inline std::size_t FrameBound(const std::vector<std::string>& topicNameList, std::string_view payload,
                              std::size_t grown = 0) {
  std::size_t bound = kDataFrameHead.size() + 1 + service::json::ReencodedBound(payload) + grown;
  for (const std::string& part : topicNameList) bound += 2 * service::json::QuotedSize(part);
  return bound;
}

}  // namespace app::api
