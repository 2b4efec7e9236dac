// Call context: the first argument of most operations. It carries cancellation,
// an optional deadline and named values (log fields, tracing span, call
// metadata). A Context is an immutable value, cheap to copy and safe to share
// between threads; deriving one never changes the parent.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace service::context {

// Identifies one named value. Keys compare by address, so each module declares
// its own as a static object and no other module can collide with it.
struct Key {
  const char* name;
};

using Clock = std::chrono::system_clock;

class CancelState;

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // A derived context that carries value under key, hiding an earlier value
  // under the same key.
  Context WithValue(const Key& key, std::any value) const;

  // The nearest value stored under key, or nullptr.
  const std::any* Value(const Key& key) const;

  // The nearest value under key when it holds a V; nullptr when absent or when
  // a value of another kind is stored there.
  template <class V>
  const V* Get(const Key& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<V>(v) : nullptr;
  }

  // A derived context that is cancelled when cancel() is called or the parent is.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A derived context that is also cancelled when the deadline passes (checked
  // on every Done/Err; callbacks registered with OnDone run when it is seen).
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Whether the context is cancelled or its deadline has passed.
  bool Done() const;
  // "" while not done, else "context canceled" or "context deadline exceeded".
  std::string Err() const;
  // Runs fn once when the context is cancelled (at once when it already is).
  // Deadlines do not fire callbacks by themselves: a waiter that needs to wake
  // at the deadline arms its own timer with Deadline().
  void OnDone(std::function<void()> fn) const;
  // OnDone for a use shorter than the context: calling the returned function
  // forgets fn (it may still be running then), so what a long-lived context
  // keeps does not grow with every use.
  std::function<void()> AfterDone(std::function<void()> fn) const;
  // How many derived contexts and callbacks wait for this context's end (for
  // leak checks).
  std::size_t Waiting() const;

 private:
  struct Node;
  Context(std::shared_ptr<const Node> node, std::shared_ptr<CancelState> cancel,
          std::optional<Clock::time_point> deadline);

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
};

// The process-wide background context.
const Context& Background();

}  // namespace service::context
