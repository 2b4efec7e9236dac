// The Redis client shared by the whole process, over one server or a cluster,
// and the sharded ring the rate limiters count in.
//
// Threads: `Client`, `Ring` and `Script` are safe for concurrent use by any
// number of threads; each call borrows a connection of its own from a pool
// (hiredis contexts are never shared), so calls block the calling thread:
// call them from the worker pool, never from an I/O thread. A `Pipeline` is a
// plain value owned by one thread; the `Cmd` handles it gives out may be read
// by any thread once Exec has returned.
//
// Results are plain values; a failure is thrown. A missing key or field is
// `Nil` ("redis: nil"), a server's error reply is `ServerError` (its text as
// the server gave it), anything else (dial, time-out, pool exhausted, closed
// client) a std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/config.h"

namespace service::redisdb {

// Expirations and time-outs; any coarser chrono duration converts.
using Duration = std::chrono::nanoseconds;

// The absent value: a missing key or field, or a nil reply.
class Nil : public std::runtime_error {
 public:
  Nil() : std::runtime_error("redis: nil") {}
};

// True when `e` is the absent value.
inline bool IsNil(const std::exception& e) { return dynamic_cast<const Nil*>(&e) != nullptr; }

// An error reply of the server ("ERR ...", "WRONGTYPE ...", "CROSSSLOT ...").
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One reply of the server, as it came.
struct Reply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };
  Kind kind = Kind::Nil;
  std::string text;  // Status, Error, String
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool operator==(const Reply&) const = default;
};

// Reply conversions used by the typed operations; each throws Nil for a nil
// reply, ServerError for an error reply and std::runtime_error for a reply of
// another kind.
std::int64_t AsInteger(const Reply& r);
std::string AsText(const Reply& r);  // String or Status
bool AsFlag(const Reply& r);         // integer 1/0 or status "OK"
std::map<std::string, std::string> AsTextMap(const Reply& r);
std::vector<std::optional<std::string>> AsOptionalTexts(const Reply& r);  // nil elements are none
Reply AsReply(const Reply& r);  // nil and error replies throw; others as they are

// A server-side script with its SHA-1 digest, prepared once.
class Script {
 public:
  explicit Script(std::string src);
  const std::string& Src() const { return src_; }
  const std::string& Hash() const { return hash_; }  // lower-case hex

 private:
  std::string src_;
  std::string hash_;
};

// The lock-release script: deletes KEYS[1] only while it holds ARGV[1].
const Script& UnlockScript();

namespace detail {
struct CmdState;
// The reply of an executed command; throws the exchange's failure, or
// std::logic_error before Exec.
const Reply& ExecutedReply(const CmdState& state);
}  // namespace detail

// The result of a command queued on a pipeline, filled by Exec.
template <class T>
class Cmd {
 public:
  // The command's value; throws its error (Nil, ServerError, the pipeline's
  // failure) or, before Exec, std::logic_error.
  T Val() const;
  // The command's error, or nullptr when it succeeded.
  errors::Error Err() const;

 private:
  friend class Pipeline;
  Cmd(std::shared_ptr<const detail::CmdState> state, T (*convert)(const Reply&))
      : state_(std::move(state)), convert_(convert) {}
  std::shared_ptr<const detail::CmdState> state_;
  T (*convert_)(const Reply&);
};

template <class T>
T Cmd<T>::Val() const {
  return convert_(detail::ExecutedReply(*state_));
}

template <class T>
errors::Error Cmd<T>::Err() const {
  try {
    (void)Val();
    return nullptr;
  } catch (...) {
    return errors::CurrentError();
  }
}

using Command = std::vector<std::string>;  // name, then arguments

// Commands queued and sent together by Exec; from TxPipeline, executed as
// one MULTI/EXEC transaction (on a cluster: one per hash slot, so atomic per
// slot only). On a cluster each command goes to the master of its first
// key's slot; a multi-key command inside a pipeline is not split (the server
// answers CROSSSLOT). A pipeline from a client must not outlive the client.
class Pipeline {
 public:
  // Sends the commands; returns one reply per command, error replies
  // included. Throws when the exchange itself fails.
  using Executor = std::function<std::vector<Reply>(const context::Context&, const std::vector<Command>&)>;
  explicit Pipeline(Executor executor);

  Cmd<std::int64_t> Del(const std::vector<std::string>& keys);
  Cmd<std::int64_t> Exists(const std::vector<std::string>& keys);
  Cmd<std::string> Get(std::string_view key);
  Cmd<std::int64_t> HDel(std::string_view key, const std::vector<std::string>& fields);
  Cmd<std::string> HGet(std::string_view key, std::string_view field);
  Cmd<std::map<std::string, std::string>> HGetAll(std::string_view key);
  Cmd<std::vector<std::optional<std::string>>> HMGet(std::string_view key, const std::vector<std::string>& fields);
  Cmd<bool> HMSet(std::string_view key, const std::map<std::string, std::string>& values);
  Cmd<std::int64_t> HSet(std::string_view key, const std::map<std::string, std::string>& values);
  Cmd<bool> HSetNX(std::string_view key, std::string_view field, std::string_view value);
  Cmd<std::string> Set(std::string_view key, std::string_view value, Duration expiration);
  Cmd<bool> SetNX(std::string_view key, std::string_view value, Duration expiration);
  Cmd<std::int64_t> Expire(std::string_view key, Duration expiration);
  Cmd<Reply> Do(Command command);

  std::size_t Len() const { return commands_.size(); }
  void Discard();  // drops the queued commands

  // Sends the queued commands and empties the pipeline. Every Cmd is filled;
  // then the first command's error, if any, is thrown (Nil included), or the
  // exchange's failure, which every Cmd also holds.
  std::vector<Reply> Exec(const context::Context& ctx);

 private:
  template <class T>
  Cmd<T> Queue(Command command, T (*convert)(const Reply&));

  Executor executor_;
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<detail::CmdState>> states_;
};

// The Redis client of the process. Its operations forward one command each;
// see the file comment for results and errors. An implementation closes its
// connections in its destructor (a close failure is logged, never thrown).
//
// An implementation provides Do and Process; the typed operations are built
// on them (a cluster splits multi-key Del and Exists per hash slot). The
// base's own Do and Process have no server and throw "redis: client has no
// server" (for stand-ins that only need to exist).
class Client {
 public:
  virtual ~Client() = default;

  // Any command; a nil reply throws Nil, an error reply ServerError.
  virtual Reply Do(const context::Context& ctx, const Command& command);
  // Sends `commands` together, as one MULTI/EXEC transaction when `transaction`;
  // returns one reply per command (what Pipeline::Executor returns).
  virtual std::vector<Reply> Process(const context::Context& ctx, const std::vector<Command>& commands,
                                     bool transaction);

  virtual std::int64_t Del(const context::Context& ctx, const std::vector<std::string>& keys);
  virtual std::int64_t Exists(const context::Context& ctx, const std::vector<std::string>& keys);
  virtual std::string Get(const context::Context& ctx, std::string_view key);
  virtual std::int64_t HDel(const context::Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  virtual std::string HGet(const context::Context& ctx, std::string_view key, std::string_view field);
  virtual std::map<std::string, std::string> HGetAll(const context::Context& ctx, std::string_view key);
  virtual std::vector<std::optional<std::string>> HMGet(const context::Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& fields);
  virtual bool HMSet(const context::Context& ctx, std::string_view key, const std::map<std::string, std::string>& values);
  virtual std::int64_t HSet(const context::Context& ctx, std::string_view key,
                            const std::map<std::string, std::string>& values);
  virtual bool HSetNX(const context::Context& ctx, std::string_view key, std::string_view field,
                      std::string_view value);
  virtual redisdb::Pipeline Pipeline();
  // SET; with EX/PX when `expiration` is positive.
  virtual std::string Set(const context::Context& ctx, std::string_view key, std::string_view value,
                          Duration expiration);
  virtual bool SetNX(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration);
  virtual redisdb::Pipeline TxPipeline();
  // Deletes `key` only while it holds `value`; anything else is left alone.
  virtual void Unlock(const context::Context& ctx, std::string_view key, std::string_view value);

  // Beside the slots above, for the framework's other users.
  virtual std::string Ping(const context::Context& ctx);
  virtual std::int64_t Expire(const context::Context& ctx, std::string_view key, Duration expiration);
  virtual Reply Eval(const context::Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);
  virtual Reply EvalSha(const context::Context& ctx, const std::string& sha1, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args);
  // Loads the script (on a cluster: on every master); returns its digest.
  virtual std::string ScriptLoad(const context::Context& ctx, const std::string& script);
  virtual std::vector<bool> ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes);
  // EVALSHA, then EVAL when the server answers NOSCRIPT.
  virtual Reply Run(const context::Context& ctx, const Script& script, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args);

  // Where it sends its commands, for the lines that say an outage:
  // "host:port", a cluster's seeds joined by ","; empty for no server.
  virtual std::string Address() const { return {}; }
};

// Builds the client from the `Redis` section: a cluster over all `Addrs`
// when `Type` is "CLUSTER" in any case, else one server at the first address
// (database 0); `PoolSize` connections per server (0: ten per CPU), 10 s to
// dial, read and write. A call waits up to 11 s for a free connection
// ("redis: connection pool timeout"); a call's deadline shortens every wait
// ("context deadline exceeded"), and a cancelled call fails before it starts.
// A connection that failed is dropped, never lent again. Sends PING; when
// that fails nothing is left open and it throws std::runtime_error
// "Redis客户端Ping错误: <cause>".
std::unique_ptr<Client> NewRedisDB(const Redis& config);

// The sharded ring of the rate limiters: shards named "0", "1", ... after
// the position of each address in `Addrs`; a key (its {hash tag} when it has
// one) picks its shard by rendezvous hashing of the live shards' names. A
// thread of the ring pings every shard twice a second: one that fails three
// times in a row is left out until it answers again; with none left,
// commands fail with "redis: all ring shards are down".
class Ring {
 public:
  Ring(const Redis& config, std::int64_t db);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();  // closes the shards' connections

  // The shard names, in address order.
  std::vector<std::string> Shards() const;
  // The name of the live shard that holds `key`.
  std::string ShardFor(std::string_view key) const;

  // Commands go to the shard of their first key; keyless ones to the first
  // live shard.
  Reply Do(const context::Context& ctx, const Command& command);
  std::string Get(const context::Context& ctx, std::string_view key);
  std::string Set(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration);
  std::int64_t Del(const context::Context& ctx, const std::vector<std::string>& keys);
  Reply Eval(const context::Context& ctx, const std::string& script, const std::vector<std::string>& keys,
             const std::vector<std::string>& args);
  Reply EvalSha(const context::Context& ctx, const std::string& sha1, const std::vector<std::string>& keys,
                const std::vector<std::string>& args);
  // Loads the script on every live shard; returns its digest.
  std::string ScriptLoad(const context::Context& ctx, const std::string& script);
  // Whether each script is known to every live shard.
  std::vector<bool> ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes);
  // EVALSHA, then EVAL when the shard answers NOSCRIPT.
  Reply Run(const context::Context& ctx, const Script& script, const std::vector<std::string>& keys,
            const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ring when rate limiting is enabled, else nullptr. Sends no PING and
// does not fail: an unreachable shard fails the commands sent to it.
std::unique_ptr<Ring> NewRing(bool enable, std::int64_t db, const Redis& config);

// The same from the `RateLimiter` section (Enable, RedisDB).
template <class RateLimiter>
std::unique_ptr<Ring> NewRing(const RateLimiter& limiter, const Redis& config) {
  return NewRing(limiter.Enable, limiter.RedisDB, config);
}

}  // namespace service::redisdb
