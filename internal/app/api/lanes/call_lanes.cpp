#include "internal/app/api/lanes/call_lanes.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "service/logger/logger.h"

namespace app::api {

namespace logger = service::logger;

namespace {
constexpr std::size_t kPieceOverhead = 256;
// What the costs kept past the projects' entries may weigh: a name and the
// nodes of its entry each, some thousands of projects of short names.
constexpr std::size_t kCostsBytes = 1 << 20;
constexpr std::size_t kCostOverhead = 96;
}

CallLanes::CallLanes(std::size_t threads, std::size_t per_project, std::size_t budget_bytes)
    : per_project_(std::max<std::size_t>(per_project, 1)),
      thread_count_(std::max<std::size_t>(threads, 1)),
      budget_(std::max<std::size_t>(budget_bytes, 1)),
      costs_(kCostsBytes) {
  threads = thread_count_;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

CallLanes::~CallLanes() { Stop(); }

bool CallLanes::Run(const std::string& project, const std::string& key, std::size_t bytes,
                    std::function<void()> f, bool counted) {
  bytes += kPieceOverhead;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // One budget for all: a project's own names never multiply it. Past
    // it, a project under its share is still taken (up to twice the
    // budget), so one whose calls hang or a flood of many names never
    // drops a quiet project's work.
    auto found = projects_.find(project);
    const std::size_t held = found == projects_.end() ? 0 : found->second.bytes;
    const std::size_t share = budget_ / (projects_.size() + (found == projects_.end() ? 1 : 0));
    const bool under_share = held == 0 || held + bytes <= share;
    if (bytes_ + bytes > budget_ && (!under_share || bytes_ + bytes > 2 * budget_)) {
      dropped_.Add();
      return false;
    }
    if (found == projects_.end()) {
      found = projects_.try_emplace(project).first;
      found->second.name = project;
      found->second.expected = costs_.Take(project);
      if (!found->second.expected) Arrive(found->second);
    }
    Project& owner = found->second;
    std::string lane_key = LaneKey(project, key);
    if (key.empty()) lane_key.append("\x01").append(std::to_string(next_free_++));
    auto it = lanes_.try_emplace(std::move(lane_key)).first;
    Lane& lane = it->second;
    if (!lane.busy && lane.waiting.empty()) {
      owner.ready.push_back(&*it);
      MayTakeTurn(owner);
    }
    lane.waiting.push_back(Piece{std::move(f), bytes, counted});
    owner.bytes += bytes;
    bytes_ += bytes;
    ++owner.pieces;
    ++waiting_;
    if (counted) ++counted_;
  }
  ready_cv_.notify_one();
  return true;
}

void CallLanes::MayTakeTurn(Project& project) {
  if (project.in_turn || project.ready.empty() || project.running >= per_project_) return;
  // Level with the least served at most: time spent idle, or served less
  // while at its share, is no credit to take threads from the others later.
  project.served = std::max(project.served, floor_);
  project.in_turn = true;
  // Of those served alike, the quickest piece first, and a project not known
  // yet after those known: in a flood's first moments, before any flooder's
  // piece has ended, the flooders and a quiet project have all been served
  // nothing, and only what the quiet one's pieces took before tells it apart.
  project.turn = Turn{project.served, project.expected.value_or(std::numeric_limits<Nanos>::max()), next_turn_++,
                      &project};
  turns_.insert(project.turn);
}

void CallLanes::Arrive(Project& project) {
  // Behind the last newcomer still waiting for its first thread, by what it
  // is charged when it starts: newcomers that come together are not all
  // level with the least served, where a known project that has had one
  // quick piece more than them would wait for a turn of each. A line of
  // them reaches no further than a typical piece per thread, so that one
  // coming after a flood of new names still gets its turn.
  project.served = floor_;
  if (newcomers_waiting_ > 0) {
    project.served = std::max(floor_, std::min(newcomers_, floor_ + static_cast<Nanos>(thread_count_) * typical_));
  }
  newcomers_ = project.served + typical_;
  project.newcomer = true;
  ++newcomers_waiting_;
}

void CallLanes::Charge(Project& project, Nanos nanos) {
  project.served += nanos;
  if (!project.in_turn) return;
  turns_.erase(project.turn);
  project.in_turn = false;
  MayTakeTurn(project);
}

CallLanes::Nanos CallLanes::Served(const Project& project, std::chrono::steady_clock::time_point now) {
  // A piece running longer than it was charged has held its thread that
  // much more already: a project whose record says its pieces are quick,
  // or that is not known yet, while its slow lookups hold threads, is not
  // served alike with a quiet project that has held none.
  Nanos served = project.served;
  for (const auto& [start, charged] : project.started) {
    served += std::max<Nanos>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() - charged);
  }
  return served;
}

std::set<CallLanes::Turn>::iterator CallLanes::LeastServed(std::chrono::steady_clock::time_point now) const {
  // The turns are in the order of what was charged, which what is running
  // only adds to: past the first project with nothing running, or the first
  // charged more than the best found, none is served less. Only projects
  // with pieces running are passed over, at most one per thread.
  auto best = turns_.begin();
  Turn best_turn = *best;
  std::get<0>(best_turn) = Served(*std::get<Project*>(*best), now);
  for (auto it = std::next(best); it != turns_.end() && *it < best_turn; ++it) {
    Turn turn = *it;
    std::get<0>(turn) = Served(*std::get<Project*>(*it), now);
    if (turn < best_turn) {
      best = it;
      best_turn = turn;
    }
  }
  return best;
}

void CallLanes::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_cv_.wait(lock, [&] { return stopped_ || !turns_.empty(); });
    if (stopped_) return;
    // The least served project, and its lane whose turn it is.
    const auto now = std::chrono::steady_clock::now();
    const auto least = LeastServed(now);
    Project& owner = *std::get<Project*>(*least);
    turns_.erase(least);
    owner.in_turn = false;
    floor_ = std::max(floor_, Served(owner, now));
    if (owner.newcomer) {
      owner.newcomer = false;
      --newcomers_waiting_;
    }
    LaneEntry& entry = *owner.ready.front();
    owner.ready.pop_front();
    Lane& lane = entry.second;
    Piece piece = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.busy = true;
    owner.bytes -= piece.bytes;
    bytes_ -= piece.bytes;
    --owner.pieces;
    --waiting_;
    if (piece.counted) --counted_;
    ++owner.running;
    ++busy_;
    // Charged ahead with what its pieces lately took, so that its next
    // piece waits behind the projects that took less.
    const Nanos expected = owner.expected.value_or(typical_);
    owner.served += expected;
    owner.started.emplace_back(now, expected);
    MayTakeTurn(owner);
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    try {
      piece.f();
    } catch (const std::exception& e) {
      logger::Errorf("%s", std::string(e.what()));
    } catch (...) {
    }
    piece.f = nullptr;  // released outside the lock
    const Nanos took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    lock.lock();
    --busy_;
    --owner.running;
    owner.started.erase(std::find(owner.started.begin(), owner.started.end(), std::pair{now, expected}));
    owner.expected = owner.expected ? *owner.expected + (took - *owner.expected) / 4 : took;
    typical_ = typical_ == 0 ? took : typical_ + (took - typical_) / 8;
    Charge(owner, took - expected);
    lane.busy = false;
    if (lane.waiting.empty()) {
      lanes_.erase(entry.first);
    } else {
      owner.ready.push_back(&entry);
    }
    if (owner.running == 0 && owner.pieces == 0) {
      costs_.Keep(owner.name, *owner.expected);
      projects_.erase(owner.name);
    } else {
      MayTakeTurn(owner);
    }
    // A finished piece frees one place of its project: this thread looks for
    // work again before it waits, and one more is woken for the lane it
    // re-queued. Waking every thread for each piece only made them rescan.
    ready_cv_.notify_one();
    if (busy_ == 0 && waiting_ == 0) idle_cv_.notify_all();
  }
}

void CallLanes::Stop() {
  std::unordered_map<std::string, Lane> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
  }
  ready_cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mu_);
  dropped.swap(lanes_);
  turns_.clear();
  projects_.clear();
  newcomers_waiting_ = 0;
  waiting_ = 0;
  counted_ = 0;
  bytes_ = 0;
}

std::optional<CallLanes::Nanos> CallLanes::Costs::Take(const std::string& project) {
  const auto found = index_.find(project);
  if (found == index_.end()) return std::nullopt;
  const Nanos cost = found->second->second;
  bytes_ -= found->second->first.size() + kCostOverhead;
  const auto at = found->second;
  index_.erase(found);
  kept_.erase(at);
  return cost;
}

void CallLanes::Costs::Keep(const std::string& project, Nanos cost) {
  Take(project);
  const std::size_t weight = project.size() + kCostOverhead;
  if (weight > bound_) return;
  while (bytes_ + weight > bound_) {
    bytes_ -= kept_.back().first.size() + kCostOverhead;
    index_.erase(kept_.back().first);
    kept_.pop_back();
  }
  kept_.emplace_front(project, cost);
  index_.emplace(kept_.front().first, kept_.begin());
  bytes_ += weight;
}

std::string CallLanes::LaneKey(const std::string& project, const std::string& key) {
  // Keys are a project's own.
  std::string lane_key = project;
  lane_key.push_back('\0');
  lane_key.append(key);
  return lane_key;
}

bool CallLanes::Idle(const std::string& project, const std::string& key) const {
  std::lock_guard lock(mu_);
  return lanes_.find(LaneKey(project, key)) == lanes_.end();
}

std::size_t CallLanes::Drain(std::chrono::steady_clock::time_point deadline) {
  std::size_t left = 0;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait_until(lock, deadline, [&] { return (busy_ == 0 && waiting_ == 0) || stopped_; });
    left = counted_;
    // Nothing starts after this: what still waits is what was dropped.
    stopped_ = true;
  }
  Stop();
  return left;
}

void CallLanes::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return (busy_ == 0 && waiting_ == 0) || stopped_; });
}

std::size_t CallLanes::Waiting() const {
  std::lock_guard lock(mu_);
  return counted_;
}

}  // namespace app::api
