// A FIFO that holds no memory while empty: an empty std::deque keeps a
// 576-byte block, for every idle queue. Elements are taken by moving out of
// the front; the moved-from front stays until the rest is shifted down.
//
// Threads: none of its own; the owning queue's lock guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace service::util::queue {

template <class T>
class Fifo {
 public:
  Fifo() = default;
  Fifo(Fifo&& other) noexcept { swap(other); }
  Fifo& operator=(Fifo&& other) noexcept {
    Fifo(std::move(other)).swap(*this);
    return *this;
  }
  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  void push_back(T&& v) { items_.push_back(std::move(v)); }
  void push_back(const T& v) { items_.push_back(v); }
  T& front() { return items_[head_]; }
  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      // A buffer grown by a burst is not kept by a queue that drained.
      if (items_.capacity() > kKept) {
        std::vector<T>().swap(items_);
      } else {
        items_.clear();
      }
      head_ = 0;
    } else if (head_ >= kKept && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace service::util::queue
