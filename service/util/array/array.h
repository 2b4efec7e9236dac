// Removing repeated elements from lists. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <string>
#include <unordered_set>
#include <vector>

namespace service::util::array {

// The first occurrence of each distinct element, in input order.
template <std::integral T>
std::vector<T> RemoveDuplicates(const std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::vector<T> out;
  for (const T& v : list) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& list);

// Values are equal only when their kinds and values are: the integer 1 and the
// float 1.0 differ, as do a signed and an unsigned 1; null takes part like any
// other value. A list or map element cannot be compared: the input is
// returned unchanged, as a whole.
std::vector<nlohmann::json> RemoveDuplicates(const std::vector<nlohmann::json>& list);
// The same for a Value holding a list; any other Value is returned unchanged.
nlohmann::json RemoveDuplicates(const nlohmann::json& list);

}  // namespace service::util::array
