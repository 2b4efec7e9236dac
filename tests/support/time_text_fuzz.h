// Random inputs for the relative-time fuzz cases: texts made of the pieces of
// the relative-time grammar (and stray bytes), and filters that hold them at
// the levels the filter walks look at and below.
#pragma once

#include <array>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tests::support {

inline std::string RandomTimeText(std::mt19937_64& rng) {
  static constexpr std::array<std::string_view, 44> pieces{
      "now", "nowzero", "nowinstant", " ", " ", " ", "+", "-", "*", "(", "前", "后", "当前", "今天", "本周",
      "去年", "s", "m", "h", "d", "w", "M", "Q", "Y", "x", "秒", "分", "时", "天", "周", "月", "季度", "年",
      "0", "3", "12", "1.5", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "2024-05-15",
      "T08:30:00", "Z", "\xe5\x89",
  };
  std::uniform_int_distribution<std::size_t> length(0, 6), piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 15);
  std::string text;
  for (std::size_t n = length(rng); n > 0; --n) {
    if (coin(rng) == 0) {
      text.push_back(static_cast<char>(byte(rng)));
    } else {
      text.append(pieces[piece(rng)]);
    }
  }
  return text;
}

// An object of `keys`' names holding texts, numbers, lists and, down to
// `depth` more levels, "$or"/"$and" lists and operator objects.
inline nlohmann::json RandomFilter(std::mt19937_64& rng, int depth = 4) {
  static constexpr std::array<std::string_view, 8> keys{"createTime", "time", "modifyTime", "due",
                                                        "name",       "$or",  "$and",       "$gte"};
  std::uniform_int_distribution<std::size_t> count(0, 4), key(0, keys.size() - 1);
  std::uniform_int_distribution<int> kind(0, 5);
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t n = count(rng); n > 0; --n) {
    nlohmann::json& v = object[std::string(keys[key(rng)])];
    switch (depth > 0 ? kind(rng) : kind(rng) % 3) {
      case 0:
      case 1:
        v = RandomTimeText(rng);
        break;
      case 2:
        v = static_cast<int>(count(rng));
        break;
      case 3:
        v = RandomFilter(rng, depth - 1);
        break;
      default:
        v = nlohmann::json::array({RandomFilter(rng, depth - 1), RandomTimeText(rng), RandomFilter(rng, depth - 1)});
        break;
    }
  }
  return object;
}

// Whether every object of `before` (at any depth, lists followed element by
// element) has the same keys at the same place in `after`: a walk that only
// replaces values keeps this.
inline bool SameKeys(const nlohmann::json& before, const nlohmann::json& after) {
  if (before.is_array()) {
    if (!after.is_array() || after.size() != before.size()) return false;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (!SameKeys(before[i], after[i])) return false;
    return true;
  }
  if (!before.is_object()) return true;
  if (!after.is_object() || after.size() != before.size()) return false;
  for (const auto& [key, value] : before.items()) {
    const auto it = after.find(key);
    if (it == after.end() || !SameKeys(value, *it)) return false;
  }
  return true;
}

}  // namespace tests::support
