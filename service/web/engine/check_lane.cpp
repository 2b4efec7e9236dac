/*
 * Runs checks on a fixed set of worker threads, shared out between keys by turns, and answers
 * those whose deadline passes while they wait. Run files a check under its key; a key with checks
 * waiting and threads left in its share stands in turns_, and Serve takes one check from the front
 * key. Expire, on its own thread, takes the late ones. A check leaves waiting_ under the lock, so
 * just one thread gets to answer it, and Answer runs with the lock released.
 */
#include "service/web/engine/check_lane.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "service/logger/logger.h"

namespace service::web::engine {

namespace {

// The deadline's clock beside the context's: a wait is timed on the steady one.
std::chrono::system_clock::duration SystemDuration(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

// A share of 0 means no limit beyond the lane's own, and 0 threads still gives one worker. The
// threads start in the body, when all members are built.
CheckLane::CheckLane(std::size_t threads, std::size_t capacity, std::size_t share_threads, std::size_t share_places)
    : capacity_(capacity),
      share_threads_(share_threads == 0 ? std::max<std::size_t>(threads, 1) : share_threads),
      share_places_(share_places == 0 ? capacity : share_places) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
  clock_thread_ = std::thread([this] { Expire(); });
}

CheckLane::~CheckLane() { Stop(); }

// The work is called for refused, late and leftover checks too; it is up to the work to notice the
// state of its context. done gets a null pointer if the work did not throw.
void CheckLane::Answer(Check& c) {
  std::exception_ptr failure;
  try {
    c.work(c.ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  if (c.cancel) c.cancel();
  try {
    c.done(failure);
  } catch (const std::exception& e) {
    logger::Errorf("初始检查的结果处理失败:%s", std::string(e.what()));
  }
}

// A check is refused if the lane is stopped or full, or its key has used up its places. Then done
// is called on the caller's thread, before Run returns.
void CheckLane::Run(const std::string& key, const context::Context& parent, std::chrono::milliseconds timeout,
                    Work work, Done done) {
  Check c;
  std::tie(c.ctx, c.cancel) = parent.WithTimeout(SystemDuration(timeout));
  // Counted from the submission, so time spent waiting uses up the timeout.
  c.deadline = std::chrono::steady_clock::now() + timeout;
  c.work = std::move(work);
  c.done = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && waiting_.size() < capacity_) {
      auto [it, fresh] = keys_.try_emplace(key);
      Key& owner = it->second;
      if (fresh) owner.name = key;
      if (owner.waiting < share_places_) {
        const std::uint64_t id = next_id_++;
        c.key = &owner;
        deadlines_.emplace(c.deadline, id);
        waiting_.emplace(id, std::move(c));
        owner.order.push_back(id);
        ++owner.waiting;
        MayTakeTurn(owner);
        ready_.notify_one();
        // The new deadline may be earlier than the one the clock thread is sleeping towards.
        clock_.notify_one();
        return;
      }
      MayForget(owner);
    }
    if (!stopped_) refused_.Add();
  }
  // Refused: answered at once through the check's own failure path.
  c.cancel();
  Answer(c);
}

// in_turn keeps a key in turns_ at most once, however many checks it has.
void CheckLane::MayTakeTurn(Key& key) {
  if (key.in_turn || key.waiting == 0 || key.running >= share_threads_) return;
  key.in_turn = true;
  turns_.push_back(&key);
}

// Needs the lock held and an id still in waiting_. The id stays in the key's order list; the
// caller or a later Serve removes it.
CheckLane::Check CheckLane::Take(std::uint64_t id) {
  auto it = waiting_.find(id);
  Check c = std::move(it->second);
  waiting_.erase(it);
  deadlines_.erase({c.deadline, id});
  --c.key->waiting;
  return c;
}

// Checks and turns_ point at the Key, so it may go only when nothing waits, runs or stands in
// turn.
void CheckLane::MayForget(Key& key) {
  if (key.waiting == 0 && key.running == 0 && !key.in_turn) keys_.erase(key.name);
}

void CheckLane::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopped_ || !turns_.empty(); });
    if (stopped_) return;
    Key& owner = *turns_.front();
    turns_.pop_front();
    owner.in_turn = false;
    // Its checks that expired meanwhile were answered by the clock.
    while (!owner.order.empty() && waiting_.find(owner.order.front()) == waiting_.end()) owner.order.pop_front();
    if (owner.order.empty()) {
      MayForget(owner);
      continue;
    }
    Check c = Take(owner.order.front());
    owner.order.pop_front();
    ++owner.running;
    // Must follow the count above: with a share of 2 and three checks waiting, the key queues
    // again after the first, but after the second only once one has finished.
    MayTakeTurn(owner);  // behind the others
    lock.unlock();
    Answer(c);
    c = Check();  // released outside the lock
    lock.lock();
    --owner.running;
    MayTakeTurn(owner);
    MayForget(owner);
    // A turn put back by MayTakeTurn wakes nobody by itself, and this thread can take just one.
    if (!turns_.empty()) ready_.notify_one();
  }
}

void CheckLane::Expire() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (deadlines_.empty()) {
      // Needs no condition: the loop looks at stopped_ and the deadlines again after any wake-up.
      clock_.wait(lock);
    } else {
      // A copy: the wait gives up the lock, and Take may erase the entry.
      const auto next = deadlines_.begin()->first;
      clock_.wait_until(lock, next);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Check> late;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      late.push_back(Take(deadlines_.begin()->second));
      MayForget(*late.back().key);
    }
    if (late.empty()) continue;
    lock.unlock();
    for (Check& c : late) Answer(c);
    late.clear();
    lock.lock();
  }
}

// Empties the lane under the lock, answers what was waiting on the calling thread, then joins. It
// must not be called from a check running on one of the lane's threads, which would be joining
// itself.
void CheckLane::Stop() {
  std::vector<Check> left;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    for (auto& [id, c] : waiting_) left.push_back(std::move(c));
    waiting_.clear();
    deadlines_.clear();
    // The keys stay while their checks run; the threads are joined below.
    for (auto& [name, key] : keys_) {
      key.waiting = 0;
      key.order.clear();
      key.in_turn = false;
    }
    turns_.clear();
  }
  ready_.notify_all();
  clock_.notify_all();
  for (Check& c : left) {
    c.cancel();
    Answer(c);
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (clock_thread_.joinable()) clock_thread_.join();
  std::lock_guard lock(mu_);
  threads_.clear();
  keys_.clear();
}

std::size_t CheckLane::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace service::web::engine
