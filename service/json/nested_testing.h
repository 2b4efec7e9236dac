// For the tests of the depth limit: values and texts nested to a given depth,
// built without recursion, and a thread with a small stack to walk them on.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "service/json/value.h"

namespace service::json::testing {

// `levels` objects nested in one another around 1 ({"a":{"a":...1...}}).
inline Value Nested(std::size_t levels) {
  Value v = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    Value o = Value::object();
    o["a"] = std::move(v);
    v = std::move(o);
  }
  return v;
}

// The JSON text of Nested(levels).
inline std::string NestedText(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += '1';
  text.append(levels, '}');
  return text;
}

// The stack the walks of the deepest value must fit in: 2 MiB, as a thread
// the service runs them on has at most 8. A sanitizer's frames are several
// times as large (redzones around every local), so there the same walks get
// a stack as many times larger: the test still shows that they stop at the
// limit and do not grow with the value.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWalkStack = std::size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kWalkStack = std::size_t{8} << 20;
#else
inline constexpr std::size_t kWalkStack = std::size_t{2} << 20;
#endif
#else
inline constexpr std::size_t kWalkStack = std::size_t{2} << 20;
#endif

// Runs fn on a thread of its own with a stack of `stack` bytes: a walk that
// needs more ends the test binary.
inline void OnStack(std::size_t stack, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace service::json::testing
