/*
 * Builds a context from three parts: a linked chain of values, a shared cancel state and a
 * deadline. Deriving one adds a value node, a new cancel state or an earlier deadline and shares
 * the rest with its parent. Cancellation travels down through callbacks that child states register
 * with their parent's state, while a deadline is only compared with the clock when Err is asked.
 */
#include "service/context/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace service::context {

// One link of the value chain. The key is held by address only, so the Key object must outlive the
// contexts that carry it.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  const Key* key;
  std::any value;
};

// Shared by a context and everything derived from it until the next WithCancel.
class CancelState {
 public:
  explicit CancelState(std::shared_ptr<CancelState> parent) : parent_(std::move(parent)) {}
  // A child that ends, cancelled or not, takes its registration back, so a
  // long-lived parent does not keep one for every child it ever had.
  ~CancelState() { ForgetParent(); }

  // Registers the cancellation of this state with the parent's.
  void Follow(const std::weak_ptr<CancelState>& self) {
    if (!parent_) return;
    // The parent gets only a weak reference: the child already owns the parent, and a strong one
    // would form a cycle that keeps both alive.
    parent_id_ = parent_->OnCancel([self] {
      if (auto s = self.lock()) s->Cancel();
    });
  }

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void Cancel() {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      // Set under the lock that OnCancel takes, so a callback is either in the swapped map or
      // finds the flag set and is run by OnCancel. A second cancel stops here.
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      fns.swap(callbacks_);
    }
    ForgetParent();
    // Run without the lock: a child's callback comes back through Forget on this state and would
    // deadlock otherwise.
    for (auto& [id, fn] : fns) fn();
  }

  // The id under which fn waits; 0 when it ran at once.
  std::uint64_t OnCancel(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_.load(std::memory_order_acquire)) {
        const std::uint64_t id = ++last_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  // How many callbacks wait (for tests).
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  void ForgetParent() {
    // The exchange makes a second call, as from the destructor after Cancel, find 0 and do
    // nothing.
    const std::uint64_t id = parent_id_.exchange(0, std::memory_order_acq_rel);
    if (parent_ && id != 0) parent_->Forget(id);
  }

  std::shared_ptr<CancelState> parent_;  // keeps the chain alive for registration
  std::atomic<std::uint64_t> parent_id_{0};  // this state's registration with the parent
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // in registration order
};

Context::Context() = default;

Context::Context(std::shared_ptr<const Node> node, std::shared_ptr<CancelState> cancel,
                 std::optional<Clock::time_point> deadline)
    : node_(std::move(node)), cancel_(std::move(cancel)), deadline_(deadline) {}

Context Context::WithValue(const Key& key, std::any value) const {
  auto node = std::make_shared<Node>(Node{node_, &key, std::move(value)});
  return Context(std::move(node), cancel_, deadline_);
}

const std::any* Context::Value(const Key& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>(cancel_);
  std::weak_ptr<CancelState> weak = state;
  state->Follow(weak);
  // Holds no share of the state, so calling it after the last context is gone does nothing.
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
  return {Context(node_, std::move(state), deadline_), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  // A child can shorten the deadline but not extend it: one hour under a parent with ten seconds
  // left stays ten seconds.
  if (!ctx.deadline_ || deadline < *ctx.deadline_) ctx.deadline_ = deadline;
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::optional<Clock::time_point> Context::Deadline() const { return deadline_; }

bool Context::Done() const { return !Err().empty(); }

std::string Context::Err() const {
  if (cancel_ && cancel_->Cancelled()) return "context canceled";
  if (deadline_ && Clock::now() >= *deadline_) return "context deadline exceeded";
  return "";
}

void Context::OnDone(std::function<void()> fn) const {
  if (cancel_) cancel_->OnCancel(std::move(fn));
}

std::function<void()> Context::AfterDone(std::function<void()> fn) const {
  if (!cancel_) return [] {};
  const std::uint64_t id = cancel_->OnCancel(std::move(fn));
  return [weak = std::weak_ptr<CancelState>(cancel_), id] {
    // Id 0 means fn ran at registration, so there is nothing to forget.
    if (auto state = weak.lock(); state && id != 0) state->Forget(id);
  };
}

std::size_t Context::Waiting() const { return cancel_ ? cancel_->Waiting() : 0; }

const Context& Background() {
  static const Context background;
  return background;
}

}  // namespace service::context
