/*
 * Drops repeated elements in one pass: a set remembers what was seen, and an element is copied to
 * the result only when its insertion succeeds, which keeps first occurrences in input order.
 */
#include "service/util/array/array.h"

#include <cstddef>
#include <functional>
#include <string_view>

#include "service/json/value.h"

namespace service::util::array {

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& list) {
  // The views point into list, not into out, whose strings may move as it grows.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& v : list) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

namespace {

// nlohmann's operator== calls 1 and 1.0 equal: compare the kind first.
struct SameValue {
  bool operator()(const json::Value* a, const json::Value* b) const { return a->type() == b->type() && *a == *b; }
};

// Hashes the value behind the pointer; hashing the address would make every element distinct.
struct HashValue {
  std::size_t operator()(const json::Value* v) const { return std::hash<json::Value>{}(*v); }
};

bool Comparable(const json::Value& v) { return !v.is_array() && !v.is_object(); }

}  // namespace

std::vector<json::Value> RemoveDuplicates(const std::vector<json::Value>& list) {
  std::unordered_set<const json::Value*, HashValue, SameValue> seen;
  std::vector<json::Value> out;
  for (const json::Value& v : list) {
    // Gives up what was collected so far: 1, 1, {} comes back with both ones.
    if (!Comparable(v)) return list;
    if (seen.insert(&v).second) out.push_back(v);
  }
  return out;
}

json::Value RemoveDuplicates(const json::Value& list) {
  if (!list.is_array()) return list;
  // The reference avoids copying the list and selects the vector overload instead of this one.
  return RemoveDuplicates(list.get_ref<const json::Value::array_t&>());
}

}  // namespace service::util::array
