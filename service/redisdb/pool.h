// Connections to one Redis server and the bounded pool that lends them.
// Internal to the Redis client; hiredis stays inside pool.cpp.
//
// Threads: a Pool is shared by all threads; a Conn belongs to the one thread
// that borrowed it until its Lease ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/redisdb/client.h"
#include "service/util/pool/pool.h"

namespace service::redisdb::detail {

struct Options {
  std::string password;
  std::int64_t db = 0;
  std::size_t pool_size = 0;  // 0: ten per CPU
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};  // also the write time-out
  std::chrono::milliseconds pool_timeout{4000};  // wait for a free connection
};

// The options of the process client: 10 s each, pool wait 11 s.
Options ClientOptions(const Redis& config);

// One hiredis connection, logged in and on its database. Any I/O failure
// marks it broken; the pool then drops it.
class Conn {
 public:
  // Throws std::runtime_error ("dial tcp ...") or ServerError (AUTH, SELECT).
  Conn(const std::string& addr, const Options& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the commands together and reads one reply each. Error replies are
  // replies; I/O failures throw std::runtime_error and break the connection.
  std::vector<Reply> Exchange(const std::vector<Command>& commands);
  Reply Exchange(const Command& command);

  // Read/write time-out of the next exchange: the usual one, shortened to
  // what is left before the context's deadline.
  void Limit(const context::Context& ctx);

  bool Broken() const { return broken_; }
  // False when the server has closed it (or sent what was not asked for)
  // while it was idle: a look at the socket, without waiting.
  bool Alive() const;
  bool Reused() const { return reused_; }
  void MarkReused() { reused_ = true; }

 private:
  void Fail(const char* op);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string addr_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds current_;
  bool broken_ = false;
  bool reused_ = false;
};

// Whether a command may be sent again after the connection failed under it
// (it may have run): a read, a write that leaves the same state, SET NX (the
// lock that sends it takes its own token as held), a script of the service
// (each recognises or survives a second run). See docs/stores.md.
bool MayResend(const Command& command);

// The shared pool with the Redis client's rules: at most the pool size open,
// idle ones lent again once a look at the socket finds them open (one the
// server closed meanwhile is dropped; one that fails on its exchange is
// resent on a new one when MayResend allows).
class Pool {
 public:
  using Lease = util::pool::Pool<Conn>::Lease;

  Pool(std::string addr, Options options);
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one while fewer than the pool size exist;
  // else waits for one, bounded by the pool time-out and the context's
  // deadline ("redis: connection pool timeout"). A closed pool throws
  // "redis: client is closed".
  Lease Get(const context::Context& ctx);

  // Runs the commands on one connection; a stale pooled connection that fails
  // (the server restarted) is dropped and the commands are sent once more on
  // a new one, when each of them may run twice (MayResend): the server may
  // have run them and lost only the reply.
  std::vector<Reply> Exchange(const context::Context& ctx, const std::vector<Command>& commands);
  Reply Exchange(const context::Context& ctx, const Command& command);

  // Frees the idle connections; later Gets fail, lent ones are freed on return.
  void Close() { conns_->Close(); }

  const std::string& Addr() const { return addr_; }

 private:
  const std::string addr_;
  const std::shared_ptr<util::pool::Pool<Conn>> conns_;
};

// Throws Nil for a nil reply and ServerError for an error reply.
const Reply& Checked(const Reply& reply);

// Upper-case copy (command names).
std::string Upper(std::string_view text);

// Position of the command's first key, or 0 when it has none.
std::size_t FirstKeyIndex(const Command& command);

// Replies of MULTI, the commands and EXEC, mapped to one reply per command.
std::vector<Reply> TransactionReplies(std::vector<Reply> replies, std::size_t count);

// MULTI, the commands, EXEC.
std::vector<Command> Transaction(const std::vector<Command>& commands);

}  // namespace service::redisdb::detail
