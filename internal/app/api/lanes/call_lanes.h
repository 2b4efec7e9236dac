// Work of the queue handlers that calls Redis, SQL or the platform (tag
// lookups of live values, warning statistics, online status, API permission
// records), taken off the handler tasks so that a slow or hanging call holds
// only its own message: the fan-outs of other messages never wait behind it.
//
// Work runs on threads of the lanes' own. Work of one key runs in the order
// it was handed in, one piece at a time (the live values of one record); a
// project runs at most `per_project` pieces at once, so one project's hanging
// calls leave threads to the others. A thread that frees goes to the project
// with work waiting that has held the lanes' threads the least (fair queuing
// by thread time): a piece is charged what its project's pieces lately took
// when it starts (a project not known yet: the lanes' typical piece) and
// what it took when it ends, a piece still running counts for what it has
// held its thread so far when that is more, and a project that comes (or
// comes back) with work starts level with the least served of those
// waiting, so it keeps no credit from before. Of projects served alike, the one whose pieces lately
// took the least goes first, one not known yet last; what a project's
// pieces took is kept past its entry, for the projects seen last (bounded by
// the bytes of their names). However many projects flood with slow calls, a
// quiet project's quick piece therefore takes the next thread that frees,
// within one call's time, instead of waiting a turn behind each of them, and
// from the flood's first moment: until their first pieces end the flooders
// have been charged as little as the quiet project, and what their lookups
// have held so far, and what the quiet one's pieces took before, tell it
// apart. Projects not known yet that come while
// others not known yet wait for their first thread start a typical piece
// apart (at most a typical piece per thread beyond the least served), not
// all level: a quiet project whose piece waited past its next one, served a
// piece more than the newcomers, then waits behind one of them, not all (so
// long as its piece takes no more than the typical one).
// What waits is bounded by bytes, one budget for all projects: past it, a
// project holding less than its share (the budget over the projects with
// work) is still taken, up to twice the budget, so a quiet project is not
// dropped for the ones that flood, and
// however many projects a publisher names the lanes hold at most twice the
// budget. Work refused is dropped, counted and warned about once a second.
// Each call made here carries its own deadline.
//
// Whatever one project has waiting, handing a piece in and taking the next
// one costs the same few map operations under the one lock: the projects
// under their share wait in the order of their thread time, and each keeps
// its own turn of lanes, so a project with a lane for each of many new keys
// never makes the others' pieces wait behind a walk over its lanes.
//
// Threads: Run from any thread; Stop from the owner (never from a piece).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "service/context/context.h"
#include "service/logger/drop_count.h"
#include "service/util/queue/fifo.h"

namespace app::api {

// The deadline of each Redis, SQL or platform call made for one message.
inline constexpr std::chrono::seconds kCallTimeout{10};

// A context under `parent` that ends after `timeout`, cancelled when it
// goes; a temporary one lives for the call it is passed to.
struct CallContext {
  explicit CallContext(const service::context::Context& parent = service::context::Background(),
                       std::chrono::milliseconds timeout = kCallTimeout) {
    auto [ctx, cancel] = parent.WithTimeout(timeout);
    Ctx = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~CallContext() { cancel_(); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  service::context::Context Ctx;

 private:
  std::function<void()> cancel_;
};

class CallLanes {
 public:
  // budget_bytes: what the waiting work of all projects may weigh (see above).
  CallLanes(std::size_t threads, std::size_t per_project, std::size_t budget_bytes);
  ~CallLanes();  // Stop()
  CallLanes(const CallLanes&) = delete;
  CallLanes& operator=(const CallLanes&) = delete;

  // Runs f (weighing `bytes`) after the earlier work of the project's `key`;
  // an empty key keeps no order. False when it was dropped (over the budget, or stopped).
  // A throw from f is logged. `counted`: the piece is one of the calls that
  // Drain and Waiting count; a piece whose writes are counted where they
  // wait (a save of what a queue holds) is not.
  bool Run(const std::string& project, const std::string& key, std::size_t bytes, std::function<void()> f,
           bool counted = true);
  // Runs nothing more (what waits is dropped) and waits for the pieces
  // running. Idempotent.
  void Stop();
  // For the stop: runs what waits (and what it hands in meanwhile) until
  // nothing is left or `deadline` passes, then Stop()s. Returns how many
  // counted pieces were dropped unrun.
  std::size_t Drain(std::chrono::steady_clock::time_point deadline);

  std::size_t Waiting() const;  // counted pieces
  // Nothing of the project's `key` waits or runs. A caller that alone hands
  // in the key's work (a record's handler, in its order) may then do the
  // next piece itself, ahead of nothing.
  bool Idle(const std::string& project, const std::string& key) const;
  // Until nothing waits or runs (for tests and the stop).
  void WaitIdle();
  std::uint64_t Dropped() const { return dropped_.Total(); }

 private:
  struct Piece {
    std::function<void()> f;
    std::size_t bytes = 0;
    bool counted = true;
  };
  struct Project;
  struct Lane {
    service::util::queue::Fifo<Piece> waiting;  // a lane of one piece costs one allocation, a deque two
    bool busy = false;  // a piece of it runs
  };
  using LaneEntry = std::pair<const std::string, Lane>;
  using Nanos = std::int64_t;
  // A project's place among those waiting for a thread: the least served
  // first, then the one whose pieces lately took the least, then the earliest come.
  using Turn = std::tuple<Nanos, Nanos, std::uint64_t, Project*>;
  // A project while it has work waiting or running.
  struct Project {
    std::string name;              // its key in projects_
    std::deque<LaneEntry*> ready;  // its lanes not busy with work waiting, in turn
    std::size_t running = 0;       // its pieces running
    std::size_t bytes = 0;         // what its waiting pieces weigh
    std::size_t pieces = 0;        // its waiting pieces
    bool in_turn = false;          // in turns_, at turn
    Turn turn;
    Nanos served = 0;               // thread time charged, on the lanes' clock of service
    std::optional<Nanos> expected;  // what a piece of it lately took, once one has ended
    bool newcomer = false;          // not known, and waits for its first thread
    // Its pieces running: when each started and what it was charged then
    // (at most `per_project` of them).
    std::vector<std::pair<std::chrono::steady_clock::time_point, Nanos>> started;
  };
  // What the projects' pieces lately took, for the projects whose entries
  // went last: the bytes of their names bound it, however many a publisher uses.
  class Costs {
   public:
    explicit Costs(std::size_t bound_bytes) : bound_(bound_bytes) {}
    // What was kept of the project, forgotten here: its entry holds it meanwhile.
    std::optional<Nanos> Take(const std::string& project);
    void Keep(const std::string& project, Nanos cost);

   private:
    std::list<std::pair<std::string, Nanos>> kept_;  // the last kept first
    std::unordered_map<std::string_view, std::list<std::pair<std::string, Nanos>>::iterator> index_;
    std::size_t bytes_ = 0;
    const std::size_t bound_;
  };
  void Work();
  // Under the lock: the project waits for a thread when it has a lane ready
  // and room in its share.
  void MayTakeTurn(Project& project);
  // Under the lock: where a project not known yet starts, as it comes.
  void Arrive(Project& project);
  // Under the lock: charges the project `nanos` more (or less), keeping its
  // place among the waiting in order.
  void Charge(Project& project, Nanos nanos);
  // Under the lock: the waiting project least served by `now`, its running
  // pieces counted for what they have held their threads so far.
  std::set<Turn>::iterator LeastServed(std::chrono::steady_clock::time_point now) const;
  static Nanos Served(const Project& project, std::chrono::steady_clock::time_point now);
  static std::string LaneKey(const std::string& project, const std::string& key);

  const std::size_t per_project_;
  const std::size_t thread_count_;
  const std::size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::condition_variable idle_cv_;
  std::size_t busy_ = 0;  // pieces running
  // The elements of both maps stay where they are until erased, so the
  // turns point at them.
  std::unordered_map<std::string, Lane> lanes_;         // keys with work waiting or running
  std::unordered_map<std::string, Project> projects_;  // projects with work waiting or running
  std::set<Turn> turns_;  // projects with a lane ready and under their share, least served first
  // The service of the project last given a thread: where a project that
  // comes with work starts, so that no project keeps credit from idle time.
  Nanos floor_ = 0;
  Nanos typical_ = 0;  // what a piece of any project lately took
  // Where the next project not known yet starts while newcomers still wait
  // for their first thread (how many: newcomers_waiting_).
  Nanos newcomers_ = 0;
  std::size_t newcomers_waiting_ = 0;
  Costs costs_;
  std::uint64_t next_turn_ = 0;
  std::size_t waiting_ = 0;
  std::size_t counted_ = 0;  // of them, counted pieces
  std::size_t bytes_ = 0;    // what the waiting pieces weigh
  std::uint64_t next_free_ = 0;  // names the lanes of work without a key
  bool stopped_ = false;
  service::logger::DropCount dropped_{"外部调用的待处理消息已满,已丢弃 %d 条(共 %d 条)"};
  std::vector<std::thread> threads_;
};

}  // namespace app::api
