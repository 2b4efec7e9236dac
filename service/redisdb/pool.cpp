/*
 * Talks to one Redis server over pooled hiredis connections and turns its answers into Reply
 * values. Pool leases a connection, Limit fits the socket time-out to the caller's context, and
 * Exchange writes a batch and reads one reply per command. Transport failures mark the connection
 * broken and throw, while error replies to commands come back as values for Checked to turn into
 * exceptions. A batch is resent once, if a reused connection proves dead and all its commands may
 * run twice. Further helpers find a command's key and wrap and unwrap MULTI/EXEC.
 */
#include "service/redisdb/pool.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace service::redisdb::detail {

namespace {

using std::chrono::milliseconds;

timeval ToTimeval(milliseconds d) {
  // A zero timeval means "no time-out" to the socket, so anything below a millisecond is raised to
  // one. 1500 ms becomes 1 s and 500000 us.
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// "Connection refused" -> "connection refused"; time-outs read as Go's.
std::string Describe(int err, const char* errstr) {
  std::string text = errstr != nullptr ? errstr : "";
  if (err == REDIS_ERR_EOF) return "EOF";
  // Pool::Exchange searches messages for "i/o timeout" to decide against resending, so each way
  // the system words a time-out has to end up as that text.
  if (text == "Resource temporarily unavailable" || text == "Connection timed out" ||
      text == "Operation now in progress") {
    return "i/o timeout";
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Copies by length, so values with zero bytes survive, and the result owns its data after hiredis
// frees the original. Arrays are converted recursively; nil and any type not listed become Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::Nil;
  }
  return out;
}

std::pair<std::string, int> SplitAddr(const std::string& addr) {
  // Splits at the last colon, so an IPv6 host keeps its own colons; its brackets are removed below
  // because the connect call takes the bare host.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    throw std::runtime_error("dial tcp " + addr + ": address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    // The range test runs before the next digit is added, so a very long run of digits throws
    // before the int can overflow.
    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) {
      throw std::runtime_error("dial tcp " + addr + ": address " + addr + ": invalid port");
    }
    port = port * 10 + (c - '0');
  }
  return {host, port};
}

}  // namespace

Options ClientOptions(const Redis& config) {
  Options o;
  o.password = config.Password;
  // Zero and negative settings both become 0, which makes PoolSize further down choose the
  // default.
  o.pool_size = config.PoolSize > 0 ? static_cast<std::size_t>(config.PoolSize) : 0;
  o.dial_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(10);
  o.pool_timeout = std::chrono::seconds(11);
  return o;
}

struct Conn::Handle {
  redisContext* ctx = nullptr;
  // Belongs to handle_, a finished member by the time the constructor body runs, so the context is
  // freed even when dialling or the login throws and ~Conn does not run.
  ~Handle() {
    if (ctx != nullptr) redisFree(ctx);
  }
};

Conn::Conn(const std::string& addr, const Options& options)
    : handle_(std::make_unique<Handle>()), addr_(addr), timeout_(options.read_timeout), current_(options.read_timeout) {
  auto [host, port] = SplitAddr(addr);
  handle_->ctx = redisConnectWithTimeout(host.c_str(), port, ToTimeval(options.dial_timeout));
  // hiredis returns null only when it cannot allocate the context. A failed connect gives a
  // context with err set, which the next check handles.
  if (handle_->ctx == nullptr) throw std::runtime_error("dial tcp " + addr + ": out of memory");
  if (handle_->ctx->err != 0) {
    std::string text = Describe(handle_->ctx->err, handle_->ctx->errstr);
    // A refusal reads "dial tcp <addr>: connect: connection refused", a time-out "dial tcp <addr>:
    // i/o timeout" without the extra word.
    if (text != "i/o timeout") text = "connect: " + text;
    throw std::runtime_error("dial tcp " + addr + ": " + text);
  }
  // The login is part of the dial: a server that accepts and then never
  // answers (stopped) holds it no longer than the dial may take, which a
  // caller's deadline shortens. Limit sets the usual time-out afterwards.
  current_ = std::min(timeout_, options.dial_timeout);
  if (redisSetTimeout(handle_->ctx, ToTimeval(current_)) != REDIS_OK) Fail("set time-out");
  std::vector<Command> init;
  // AUTH goes first, since a server with a password refuses SELECT before it.
  if (!options.password.empty()) init.push_back({"AUTH", options.password});
  if (options.db != 0) init.push_back({"SELECT", std::to_string(options.db)});
  if (!init.empty()) {
    for (const Reply& r : Exchange(init)) {
      // A ServerError and not a plain runtime_error: Route and Pool::Exchange pass that type on
      // without another try.
      if (r.kind == Reply::Kind::Error) throw ServerError(r.text);
    }
  }
}

Conn::~Conn() = default;

void Conn::Fail(const char* op) {
  // Replies to earlier commands may still be on their way after a failure, and a later command
  // would read them as its own. The flag makes Exchange refuse the connection and Alive keep it
  // from being reused.
  broken_ = true;
  std::string text = Describe(handle_->ctx->err, handle_->ctx->errstr);
  throw std::runtime_error(std::string(op) + " tcp " + addr_ + ": " + text);
}

bool Conn::Alive() const {
  if (broken_ || handle_->ctx == nullptr || handle_->ctx->fd < 0) return false;
  pollfd p{handle_->ctx->fd, POLLIN, 0};
  // Readable while idle: closed by the server (a restart, its idle time-out)
  // or something it was never asked for. Neither is fit for reuse.
  return ::poll(&p, 1, 0) == 0;
}

void Conn::Limit(const context::Context& ctx) {
  milliseconds want = timeout_;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - context::Clock::now());
    // Thrown before anything is written, so the connection is not marked broken and can serve the
    // next caller.
    if (left <= milliseconds(0)) throw std::runtime_error("context deadline exceeded");
    // With a 10 s read time-out and 3 s left on the context, the socket waits 3 s.
    want = std::min(want, left);
  }
  // Skips the system call when nothing changes. After a call with a short deadline, current_
  // differs from timeout_, so the next call without one restores the usual value.
  if (want != current_) {
    if (redisSetTimeout(handle_->ctx, ToTimeval(want)) != REDIS_OK) Fail("set time-out");
    current_ = want;
  }
}

std::vector<Reply> Conn::Exchange(const std::vector<Command>& commands) {
  if (broken_) throw std::runtime_error("redis: connection is broken");
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const Command& command : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& arg : command) {
      argv.push_back(arg.data());
      lens.push_back(arg.size());
    }
    // Only fills hiredis's output buffer; the first redisGetReply below sends the whole batch,
    // which is what makes it a pipeline. The explicit lengths let arguments contain zero bytes.
    if (redisAppendCommandArgv(handle_->ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      Fail("write");
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // Replies come in the order of the commands. If one read fails, those already read are lost
    // with the exception, and the caller gets nothing for the whole batch.
    if (redisGetReply(handle_->ctx, &raw) != REDIS_OK || raw == nullptr) Fail("read");
    // Owns the raw reply, so it is freed even if Convert or push_back throws.
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw), &freeReplyObject);
    replies.push_back(Convert(reply.get()));
  }
  return replies;
}

Reply Conn::Exchange(const Command& command) { return std::move(Exchange(std::vector<Command>{command}).front()); }

namespace {

std::size_t PoolSize(const Options& options) {
  if (options.pool_size != 0) return options.pool_size;
  // Eight hardware threads give 80 connections. hardware_concurrency may return 0 when it cannot
  // tell, which counts as one thread.
  return 10 * std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// An unlisted name is not resent: INCR would count twice. MULTI, EXEC and ASKING are unlisted too,
// so a transaction or a command sent after ASKING fails on the first lost connection.
bool MayResend(const Command& command) {
  if (command.empty()) return false;
  const std::string name = Upper(command[0]);
  // Reads, and writes that leave the same state when run twice.
  static const char* const kSame[] = {
      "GET",   "MGET",  "EXISTS", "HGET", "HGETALL", "HMGET",   "HEXISTS", "HKEYS", "HVALS",  "HLEN",   "TTL",
      "PTTL",  "TYPE",  "SCAN",   "HSCAN", "PING",   "ECHO",    "TIME",    "INFO",  "SELECT", "AUTH",   "SCRIPT",
      "HSET",  "HMSET", "HDEL",   "DEL",  "UNLINK",  "EXPIRE",  "PEXPIRE", "PERSIST"};
  for (const char* same : kSame) {
    if (name == same) return true;
  }
  if (name == "SET") {
    // SET ... GET answers with what the first run wrote; NX and XX answer
    // otherwise the second time, which only the lock's owner recognises
    // (its own token): SET NX is resent for the lock alone, which takes it so.
    for (std::size_t i = 3; i < command.size(); ++i) {
      if (Upper(command[i]) == "GET") return false;
    }
    return true;
  }
  // The service's scripts recognise a second run (the rate limiter's
  // request token) or do no harm by it (a lock's release and extension).
  return name == "EVALSHA" || name == "EVAL";
}

Pool::Pool(std::string addr, Options options)
    : addr_(std::move(addr)),
      conns_(std::make_shared<util::pool::Pool<Conn>>(
          [addr = addr_, options](const context::Context& ctx) {
            // Works on a copy, so a caller with little time left shortens this dial alone and
            // later connections start from the configured time-out again.
            Options dial = options;
            if (auto deadline = ctx.Deadline()) {
              auto left = std::chrono::duration_cast<milliseconds>(*deadline - context::Clock::now());
              if (left <= milliseconds(0)) throw std::runtime_error("context deadline exceeded");
              dial.dial_timeout = std::min(dial.dial_timeout, left);
            }
            return std::make_unique<Conn>(addr, dial);
          },
          util::pool::Pool<Conn>::Options{.closed_error = "redis: client is closed",
                                          .wait_timeout = options.pool_timeout,
                                          .timeout_error = "redis: connection pool timeout",
                                          .reuse =
                                              [](Conn& conn) {
                                                // One the server closed meanwhile is dropped here, so
                                                // that a command not resent does not fail on it.
                                                if (!conn.Alive()) return false;
                                                // Lets Exchange tell a reused connection from a
                                                // fresh one. On a fresh one, a lost connection is a
                                                // real failure and not the end of an idle period.
                                                conn.MarkReused();
                                                return true;
                                              },
                                          .max_idle = static_cast<int>(PoolSize(options)),
                                          .max_open = static_cast<int>(PoolSize(options))})) {}

Pool::Lease Pool::Get(const context::Context& ctx) {
  // A done context fails before a closed pool does.
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  return conns_->Get(ctx);
}

std::vector<Reply> Pool::Exchange(const context::Context& ctx, const std::vector<Command>& commands) {
  for (int attempt = 0;; ++attempt) {
    // Taken inside the loop, so the failed lease is given back before the next is requested.
    // Holding both would make a pool of size one wait for itself.
    Lease lease = Get(ctx);
    try {
      lease->Limit(ctx);
      return lease->Exchange(commands);
    } catch (const ServerError&) {
      throw;
    } catch (const std::runtime_error& e) {
      // A pooled connection the server closed meanwhile: once more on a new one.
      bool stale = lease->Reused() && lease->Broken() &&
                   std::string_view(e.what()).find("i/o timeout") == std::string_view::npos;
      if (!stale || attempt > 0 || !std::all_of(commands.begin(), commands.end(), MayResend)) throw;
    }
  }
}

Reply Pool::Exchange(const context::Context& ctx, const Command& command) {
  return std::move(Exchange(ctx, std::vector<Command>{command}).front());
}

const Reply& Checked(const Reply& reply) {
  if (reply.kind == Reply::Kind::Nil) throw Nil();
  if (reply.kind == Reply::Kind::Error) throw ServerError(reply.text);
  return reply;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::size_t FirstKeyIndex(const Command& command) {
  if (command.size() < 2) return 0;
  std::string name = Upper(command[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL") {
    // The key count sits at index 2 and the first key at 3: EVAL, script, "1", "lock" gives 3. A
    // count of "0" means the script names no key.
    if (command.size() > 3 && command[2] != "0") return 3;
    return 0;
  }
  static const char* const kKeyless[] = {"PING",   "ECHO", "AUTH",    "SELECT",   "INFO",     "SCRIPT",  "CLUSTER",
                                         "MULTI",  "EXEC", "DISCARD", "ASKING",   "READONLY", "FLUSHDB", "FLUSHALL",
                                         "DBSIZE", "TIME", "CLIENT",  "CONFIG",   "COMMAND",  "WAIT",    "RANDOMKEY",
                                         "KEYS",   "SCAN", "PUBLISH", "FUNCTION", "HELLO",    "QUIT"};
  for (const char* keyless : kKeyless) {
    if (name == keyless) return 0;
  }
  // A name not listed is assumed to have its key right after it. A new keyless command has to be
  // added above, or the cluster client will route it by its first argument.
  return 1;
}

std::vector<Command> Transaction(const std::vector<Command>& commands) {
  std::vector<Command> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  return all;
}

// Needs the replies to a batch built by Transaction: MULTI's first, one per queued command, EXEC's
// last, so count + 2 in all. On success the results are the elements of EXEC's array, and single
// elements may still be errors.
std::vector<Reply> TransactionReplies(std::vector<Reply> replies, std::size_t count) {
  std::vector<Reply> out(count);
  const Reply& exec = replies.back();
  if (exec.kind == Reply::Kind::Array && exec.elements.size() == count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = exec.elements[i];
    return out;
  }
  Reply failed;
  failed.kind = Reply::Kind::Error;
  // EXEC can also answer nil or an array of the wrong size; neither has a text, so the general
  // message stands in.
  failed.text = exec.kind == Reply::Kind::Error ? exec.text : "redis: transaction failed";
  // If MULTI itself was refused, its error is the cause and what EXEC says is a consequence, so it
  // takes precedence.
  if (replies.front().kind == Reply::Kind::Error) failed.text = replies.front().text;
  for (std::size_t i = 0; i < count; ++i) {
    // The offset skips MULTI's reply. If the second of three commands is refused while queuing, it
    // keeps its own error, and the other two report why EXEC did not run them.
    const Reply& queued = replies[i + 1];
    out[i] = queued.kind == Reply::Kind::Error ? queued : failed;
  }
  return out;
}

}  // namespace service::redisdb::detail
