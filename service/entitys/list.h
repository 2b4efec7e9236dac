// A list that tells none (JSON null, or a key that was never there) from an
// empty list ([]), as the platform's JSON does: a conversion writes a present
// empty list as "[]" and leaves a column null for none.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "service/json/codec.h"

namespace service::entitys {

template <class T>
class List {
 public:
  List() = default;  // none
  List(std::initializer_list<T> items) : items_(items), present_(true) {}
  explicit List(std::vector<T> items) : items_(std::move(items)), present_(true) {}
  static List Empty() { return List(std::vector<T>{}); }

  bool IsNull() const { return !present_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& operator[](std::size_t i) { return items_[i]; }
  void push_back(T v) {
    present_ = true;
    items_.push_back(std::move(v));
  }
  const std::vector<T>& items() const { return items_; }
  // The elements, making the list present.
  std::vector<T>& Items() {
    present_ = true;
    return items_;
  }
  void reset() {
    items_.clear();
    present_ = false;
  }

  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool present_ = false;
};

}  // namespace service::entitys

template <class T>
struct service::json::Codec<service::entitys::List<T>> {
  using L = service::entitys::List<T>;
  static constexpr bool kReadsNull = true;
  static void Write(Encoder& e, const L& v) {
    if (v.IsNull()) {
      e.out += "null";
    } else {
      Codec<std::vector<T>>::Write(e, v.items());
    }
  }
  static void Read(Decoder& d, NodeId n, L& out) {
    if (d.IsNull(n)) {
      out.reset();
      return;
    }
    Codec<std::vector<T>>::Read(d, n, out.Items());
  }
  static bool IsEmpty(const L& v) { return v.empty(); }
  static std::string TypeName() { return Codec<std::vector<T>>::TypeName(); }
};
