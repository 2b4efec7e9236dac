/*
 * Publishes service instances as leased etcd records and reads them back. Register writes a record
 * and hands it to a Task, whose keep-alive and watch callbacks set flags under the task's mutex
 * and wake its thread; that thread grants a new lease and puts the same value again. Deregister
 * stops the task before deleting the key, since a live task would write the record back.
 * GetService and Watch decode the records under a name's prefix, and Watch follows on from the
 * revision of its first read. The registry's own mutex guards the task map and is released before
 * a task is stopped.
 */
#include "service/etcd/registry.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace service::etcd {

namespace {

// ctx itself when it has a deadline, else ctx bounded by `bound`.
std::pair<context::Context, std::function<void()>> Bounded(const context::Context& ctx,
                                                           std::chrono::milliseconds bound) {
  // The caller's deadline wins even when it is later than bound; the cancel function then does
  // nothing, so callers can call it either way.
  if (ctx.Deadline()) return {ctx, [] {}};
  return ctx.WithTimeout(bound);
}

// The closing slash keeps names apart: "/microservices/user/" does not match
// "/microservices/user-admin/1".
std::string ServicePrefix(const RegistryOptions& options, const std::string& name) {
  return options.Namespace + "/" + name + "/";
}

// The instance of one record, or none (logged) when it does not decode.
std::optional<ServiceInstance> Decode(const KeyValue& kv) {
  try {
    ServiceInstance instance;
    json::Unmarshal(kv.Value, instance);
    return instance;
  } catch (const std::exception& e) {
    logger::Warnf("etcd registry: record %s left out: %s", kv.Key, std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace

// One registered instance: its lease's keep-alive, a watch on its key and,
// when the lease is lost or the key removed, the re-registration, all driven
// by its own thread.
struct Registry::Task {
  // Takes over a record already written at revision. Watching from revision + 1 skips our own put
  // and leaves no gap after it. The thread starts last, so Run finds both handles set; a flag
  // raised before that is seen by its first wait.
  Task(Client& client, const RegistryOptions& options, std::string key, std::string value, std::int64_t lease,
       std::int64_t revision)
      : client_(client), options_(options), key_(std::move(key)), value_(std::move(value)), lease_(lease),
        revision_(revision) {
    keep_ = Keep(lease);
    watch_ = client_.Watch(key_, revision + 1, [this](const std::vector<Event>& events) { Changed(events); });
    thread_ = std::thread([this] { Run(); });
  }

  // Joins the thread first, because keep_ belongs to it until then; an attempt in progress is
  // waited for. The handles are then reset by hand: members are destroyed in reverse order, so mu_
  // and cv_ would otherwise go before the callbacks that use them have stopped.
  ~Task() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    watch_.reset();
    keep_.reset();
  }

 private:
  std::unique_ptr<KeepAliveHandle> Keep(std::int64_t lease) {
    return client_.KeepAlive(lease, options_.TTL, [this, lease] {
      {
        std::lock_guard lock(mu_);
        // A late word of a lease already replaced changes nothing.
        if (lease != lease_) return;
        lost_ = true;
      }
      cv_.notify_all();
    });
  }

  // A delete older than our last write is the old record going (an expired
  // lease): the write after it already brought the record back.
  void Changed(const std::vector<Event>& events) {
    std::lock_guard lock(mu_);
    for (const Event& e : events) {
      // With revision_ at 120, a delete at 118 is ignored and one at 125 counts as a removal.
      if (e.Type == EventType::Delete && e.Kv.Key == key_ && e.Kv.ModRevision > revision_) removed_ = true;
    }
    if (removed_) cv_.notify_all();
  }

  void Run() {
    for (;;) {
      bool lost = false;
      std::int64_t old_lease = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || lost_ || removed_; });
        if (stop_) return;
        lost = lost_;
        // Cleared in the same locked section that reads them, so a loss or removal reported later
        // starts another round.
        lost_ = removed_ = false;
        old_lease = lease_;
      }
      // Done without mu_: destroying the handle waits for a running loss callback, which may
      // itself be waiting for mu_.
      keep_.reset();
      logger::Warnf("etcd registration %s: %s, registering again", key_,
                    std::string(lost ? "lease lost" : "record removed"));
      // With the default options the pauses are 500, 1000, 2000, 4000 and then 5000 ms.
      auto pause = options_.RetryMin;
      for (;;) {
        try {
          // One timeout covers the revoke, the grant and the put together.
          auto [ctx, cancel] = context::Background().WithTimeout(options_.AttemptTimeout);
          // A removed record leaves its lease alive: let it go rather than
          // keep an orphan until it lapses.
          if (!lost) {
            try {
              // A failed revoke does not stop the attempt: nothing renews the old lease any more,
              // so it runs out by itself.
              client_.Revoke(ctx, old_lease);
            } catch (const std::exception&) {
            }
          }
          const std::int64_t lease = client_.Grant(ctx, options_.TTL);
          const std::int64_t revision = client_.Put(ctx, key_, value_, lease);
          cancel();
          {
            std::lock_guard lock(mu_);
            // Set before Keep starts: the loss callback compares its lease with lease_ and would
            // drop an early loss of the new one.
            lease_ = lease;
            revision_ = std::max(revision_, revision);
          }
          keep_ = Keep(lease);
          logger::Infof("etcd registration %s: registered again", key_);
          break;
        } catch (const std::exception& e) {
          logger::Warnf("etcd registration %s: registering again failed: %s", key_, std::string(e.what()));
        }
        std::unique_lock lock(mu_);
        // Only stop_ cuts the pause short. A loss or removal reported meanwhile stays flagged for
        // the outer loop.
        if (cv_.wait_for(lock, pause, [&] { return stop_; })) return;
        pause = std::min(pause * 2, options_.RetryMax);
      }
    }
  }

  Client& client_;
  const RegistryOptions options_;
  const std::string key_;
  const std::string value_;
  std::unique_ptr<KeepAliveHandle> keep_;  // the task's thread's, once started
  std::unique_ptr<WatchHandle> watch_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::int64_t lease_;
  std::int64_t revision_;  // of our last write of the record
  bool stop_ = false;
  bool lost_ = false;
  bool removed_ = false;
  std::thread thread_;
};

Registry::Registry(Client& client, RegistryOptions options) : client_(client), options_(std::move(options)) {}

// The tasks are moved out under the lock and destroyed after it is released, since each destructor
// joins a thread.
Registry::~Registry() {
  std::map<std::string, std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
}

std::string Registry::Key(const ServiceInstance& instance) const {
  return options_.Namespace + "/" + instance.Name + "/" + instance.ID;
}

// If the grant or the put throws, no task is made and an earlier registration of the same key
// keeps its own.
void Registry::Register(const context::Context& ctx, const ServiceInstance& instance) {
  const std::string key = Key(instance);
  const std::string value = json::Marshal(instance);
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  const std::int64_t lease = client_.Grant(bounded, options_.TTL);
  const std::int64_t revision = client_.Put(bounded, key, value, lease);
  cancel();
  auto task = std::make_unique<Task>(client_, options_, key, value, lease, revision);
  // Declared before the lock, so it is destroyed after the unlock and joining the old task's
  // thread does not hold up other callers.
  std::unique_ptr<Task> replaced;
  std::lock_guard lock(mu_);
  replaced = std::exchange(tasks_[key], std::move(task));
}

void Registry::Deregister(const context::Context& ctx, const ServiceInstance& instance) {
  const std::string key = Key(instance);
  std::unique_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    if (auto found = tasks_.find(key); found != tasks_.end()) {
      task = std::move(found->second);
      tasks_.erase(found);
    }
  }
  // Must come before the delete, which the task's watch would take for a removal by someone else.
  // The delete is sent even when this registry has no task for the key.
  task.reset();
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  client_.Delete(bounded, key);
  cancel();
}

std::vector<ServiceInstance> Registry::GetService(const context::Context& ctx, const std::string& name) const {
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  GetResponse response = client_.GetPrefix(bounded, ServicePrefix(options_, name));
  cancel();
  std::vector<ServiceInstance> out;
  for (const KeyValue& kv : response.Kvs) {
    if (auto instance = Decode(kv)) out.push_back(std::move(*instance));
  }
  return out;
}

std::unique_ptr<WatchHandle> Registry::Watch(const context::Context& ctx, const std::string& name,
                                             InstancesFunc fn) const {
  const std::string prefix = ServicePrefix(options_, name);
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  GetResponse response = client_.GetPrefix(bounded, prefix);
  cancel();
  // The records by key, as the watch's thread keeps them.
  auto records = std::make_shared<std::map<std::string, ServiceInstance>>();
  for (const KeyValue& kv : response.Kvs) {
    if (auto instance = Decode(kv)) records->emplace(kv.Key, std::move(*instance));
  }
  auto list = [records] {
    std::vector<ServiceInstance> out;
    out.reserve(records->size());
    for (const auto& [key, instance] : *records) out.push_back(instance);
    return out;
  };
  // Runs before the watch exists, so records needs no lock: from then on only the watch's thread
  // touches it.
  fn(list());
  // A first read at revision 40 is followed from 41, so no change falls between the two. The
  // callback shares ownership of records, which therefore outlives this call.
  return client_.Watch(prefix, response.Revision + 1, [records, list, fn](const std::vector<Event>& events) {
    for (const Event& e : events) {
      if (e.Type == EventType::Delete) {
        records->erase(e.Kv.Key);
      } else if (auto instance = Decode(e.Kv)) {
        (*records)[e.Kv.Key] = std::move(*instance);
      } else {
        // A record that no longer decodes drops out of the list instead of leaving its former
        // instance there.
        records->erase(e.Kv.Key);
      }
    }
    // One call for each batch, after all its events are applied.
    fn(list());
  });
}

}  // namespace service::etcd
