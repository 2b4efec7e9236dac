// The process's etcd client (API v3 over gRPC): keys, leases, watches.
//
// Threads: every operation may be called from any thread at the same time.
// Each KeepAlive and each Watch has a thread of its own; its callback runs on
// that thread, never on the caller's, and must not destroy its own handle.
// Destroying a handle stops its thread (and waits for a callback in
// progress). Handles must not outlive the client. With AutoSyncInterval
// set, one more thread refreshes the endpoints from the member list.
//
// Calls are bounded by the context's deadline, else by a default of 10 s; a
// cancelled context fails a call before it starts. A call waits, within its
// bound, for its connection to come up. Endpoints are tried in the
// configured order: the first that answers serves, and a call that finds it
// unavailable moves to the next one that answers. With a user name, the
// client logs in at once and again whenever the server refuses its token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/etcd/config.h"

namespace service::etcd {

struct KeyValue {
  std::string Key;
  std::string Value;
  std::int64_t CreateRevision = 0;
  std::int64_t ModRevision = 0;
  std::int64_t Version = 0;
  std::int64_t Lease = 0;  // 0: none
};

struct GetResponse {
  std::vector<KeyValue> Kvs;  // in key order
  std::int64_t Revision = 0;  // the store's revision the read saw
};

enum class EventType { Put, Delete };

struct Event {
  EventType Type = EventType::Put;
  KeyValue Kv;  // for Delete the key and the revision of the delete
};

// Keeps a lease alive until destroyed; it does not revoke the lease.
class KeepAliveHandle {
 public:
  virtual ~KeepAliveHandle() = default;
  // True once the lease is lost: expired, revoked, or not renewed before its
  // time to live ran out. The loss callback has been called (or is running).
  virtual bool Lost() const = 0;
};

// A watch that runs until destroyed.
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
};

// Called once when a kept-alive lease is lost.
using LeaseLostFunc = std::function<void()>;
// Called with each batch of changes, in revision order.
using WatchFunc = std::function<void(const std::vector<Event>&)>;

class Client {
 public:
  // Closes the connection; a failure is logged as "关闭etcd错误".
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops the watches and keep-alives and closes the connection; later
  // calls do nothing. Throws on failure. Operations after Close fail.
  void Close();

  // The key alone (no entry when it is missing).
  GetResponse Get(const context::Context& ctx, const std::string& key);
  // Every key that begins with prefix.
  GetResponse GetPrefix(const context::Context& ctx, const std::string& prefix);
  // Returns the revision of the write. lease 0: no lease.
  std::int64_t Put(const context::Context& ctx, const std::string& key, const std::string& value,
                   std::int64_t lease = 0);
  // Return how many keys were deleted.
  std::int64_t Delete(const context::Context& ctx, const std::string& key);
  std::int64_t DeletePrefix(const context::Context& ctx, const std::string& prefix);

  // A new lease of ttl seconds; returns its id.
  std::int64_t Grant(const context::Context& ctx, std::int64_t ttl);
  void Revoke(const context::Context& ctx, std::int64_t lease);
  // One renewal; returns the new time to live in seconds, 0 or less when
  // the lease no longer exists.
  std::int64_t KeepAliveOnce(const context::Context& ctx, std::int64_t lease);
  // Renews the lease in the background every third of ttl (its granted
  // time to live, seconds) until the handle is destroyed; calls on_lost once
  // when the server says the lease is gone or no renewal succeeded within
  // the time to live.
  std::unique_ptr<KeepAliveHandle> KeepAlive(std::int64_t lease, std::int64_t ttl, LeaseLostFunc on_lost);

  // Replaces the endpoints by the client URLs of the cluster's members. With
  // AutoSyncInterval set, a thread of the client does it at that interval.
  void Sync(const context::Context& ctx);
  // The endpoints in the order they are tried.
  std::vector<std::string> Endpoints() const;

  // Watches every key that begins with prefix, from start_revision (0: the
  // changes after now). A broken stream is opened again from the revision
  // after the last one seen, so no change is missed or repeated (unless the
  // server compacted those revisions meanwhile: the watch then goes on from
  // the oldest one it kept).
  std::unique_ptr<WatchHandle> Watch(const std::string& prefix, std::int64_t start_revision, WatchFunc fn);

  struct Impl;

 protected:
  // A client with no connection, for stand-ins: every operation fails.
  Client();

 private:
  friend std::unique_ptr<Client> NewConn(const Config& config);
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The first key after every key that begins with prefix (the range end of a
// prefix read); "\0", every key, for an empty prefix or one of 0xff bytes.
std::string PrefixEnd(std::string prefix);

// Connects to the first endpoint of config.Endpoints that answers within
// DialTimeout seconds (5 s when it is 0) and logs in when Username is set;
// with AutoSyncInterval above 0 the endpoints follow the member list.
// Fails with "创建etcd客户端错误: <cause>" ("etcdclient: no available
// endpoints" at once when the list is empty).
std::unique_ptr<Client> NewConn(const Config& config);

// The wiring's client: NewConn; the destructor is its clean-up.
std::unique_ptr<Client> New(const Config& config);

}  // namespace service::etcd
