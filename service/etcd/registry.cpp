#include "service/etcd/registry.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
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
  if (ctx.Deadline()) return {ctx, [] {}};
  return ctx.WithTimeout(bound);
}

}  // namespace

// One registered instance: its lease's keep-alive and, on a lost lease, the
// re-registration, both driven by its own thread.
struct Registry::Task {
  Task(Client& client, const RegistryOptions& options, std::string key, std::string value, std::int64_t lease)
      : client_(client), options_(options), key_(std::move(key)), value_(std::move(value)) {
    keep_ = Keep(lease);
    thread_ = std::thread([this] { Run(); });
  }

  ~Task() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    keep_.reset();
  }

 private:
  std::unique_ptr<KeepAliveHandle> Keep(std::int64_t lease) {
    return client_.KeepAlive(lease, options_.TTL, [this] {
      {
        std::lock_guard lock(mu_);
        lost_ = true;
      }
      cv_.notify_all();
    });
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || lost_; });
        if (stop_) return;
        lost_ = false;
      }
      keep_.reset();
      logger::Warnf("etcd registration %s: lease lost, registering again", key_);
      auto pause = options_.RetryMin;
      for (;;) {
        try {
          auto [ctx, cancel] = context::Background().WithTimeout(options_.AttemptTimeout);
          const std::int64_t lease = client_.Grant(ctx, options_.TTL);
          client_.Put(ctx, key_, value_, lease);
          cancel();
          keep_ = Keep(lease);
          logger::Infof("etcd registration %s: registered again", key_);
          break;
        } catch (const std::exception& e) {
          logger::Warnf("etcd registration %s: registering again failed: %s", key_, std::string(e.what()));
        }
        std::unique_lock lock(mu_);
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
  std::mutex mu_;                          // guards stop_, lost_
  std::condition_variable cv_;
  bool stop_ = false;
  bool lost_ = false;
  std::thread thread_;
};

Registry::Registry(Client& client, RegistryOptions options) : client_(client), options_(std::move(options)) {}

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

void Registry::Register(const context::Context& ctx, const ServiceInstance& instance) {
  const std::string key = Key(instance);
  const std::string value = json::Marshal(instance);
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  const std::int64_t lease = client_.Grant(bounded, options_.TTL);
  client_.Put(bounded, key, value, lease);
  cancel();
  auto task = std::make_unique<Task>(client_, options_, key, value, lease);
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
  task.reset();
  auto [bounded, cancel] = Bounded(ctx, options_.AttemptTimeout);
  client_.Delete(bounded, key);
  cancel();
}

}  // namespace service::etcd
