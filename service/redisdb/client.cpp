/*
 * Builds Redis commands from typed calls and turns the replies back into plain values or
 * exceptions. A typed operation passes through a small command builder, then Do, or Process for a
 * pipeline, and last an As... converter. Client and Pipeline share the builders and converters, so
 * both word a command the same way. The single-server Do throws on nil and error replies itself,
 * while its Process hands them back raw; Pipeline::Exec then stores them in the CmdState objects
 * that the Cmd handles share. NewRedisDB chooses between the single server and the cluster and
 * returns the client only after a PING has succeeded.
 */
#include "service/redisdb/client.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

#include "service/fmtx/fmtx.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/redisdb/cluster.h"
#include "service/redisdb/pool.h"

namespace service::redisdb {

namespace {

// Marked noreturn so that the converters can end with this call and need no return value after it.
[[noreturn]] void WrongKind(const Reply& r, const char* want) {
  // Indexed by the numeric value of Reply::Kind, so the order must follow the enum: Integer is 3
  // and picks "integer". A kind added to the enum needs its name at the same position here.
  static const char* const kNames[] = {"nil", "status", "error", "integer", "string", "array"};
  throw std::runtime_error(std::string("redis: unexpected ") + kNames[static_cast<int>(r.kind)] + " reply, want " +
                           want);
}

// Adds the time-to-live words of SET. Exactly -1 ns means keep the key's current TTL; zero and any
// other negative value add nothing, and a plain SET leaves the key without expiration.
void AppendExpiration(Command& command, Duration expiration) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (expiration == Duration(-1)) {
    command.emplace_back("KEEPTTL");
  } else if (expiration > Duration::zero()) {
    // EX takes whole seconds only, so anything finer goes out as PX: 2 s gives EX 2, 1500 ms gives
    // PX 1500.
    if (expiration < seconds(1) || expiration % seconds(1) != Duration::zero()) {
      command.emplace_back("PX");
      // The cast truncates, so 200 microseconds would become 0, which Redis rejects as an expire
      // time; the floor of 1 keeps it a valid, very short one.
      command.push_back(std::to_string(std::max<std::int64_t>(1, duration_cast<milliseconds>(expiration).count())));
    } else {
      command.emplace_back("EX");
      command.push_back(std::to_string(duration_cast<seconds>(expiration).count()));
    }
  }
}

Command KeyCommand(const char* name, std::string_view key) { return Command{name, std::string(key)}; }

// Serves DEL and EXISTS alike, since both take a bare list of keys. With no keys only the name is
// sent, and the server answers with an error.
Command DelCommand(const char* name, const std::vector<std::string>& keys) {
  Command command{name};
  command.insert(command.end(), keys.begin(), keys.end());
  return command;
}

Command HDelCommand(std::string_view key, const std::vector<std::string>& fields) {
  Command command = KeyCommand("HDEL", key);
  command.insert(command.end(), fields.begin(), fields.end());
  return command;
}

Command HMGetCommand(std::string_view key, const std::vector<std::string>& fields) {
  Command command = KeyCommand("HMGET", key);
  command.insert(command.end(), fields.begin(), fields.end());
  return command;
}

// Flattens the map into field, value, field, value, in the map's sorted order. HSET and HMSET
// share this form but not the reply: HSET returns the number of fields added, HMSET a status, so
// the callers convert with AsInteger and AsFlag respectively.
Command HashSetCommand(const char* name, std::string_view key, const std::map<std::string, std::string>& values) {
  Command command = KeyCommand(name, key);
  for (const auto& [field, value] : values) {
    command.push_back(field);
    command.push_back(value);
  }
  return command;
}

// With nx the server answers nil instead of OK when the key already exists, so such calls need
// AsFlag rather than AsText.
Command SetCommand(std::string_view key, std::string_view value, Duration expiration, bool nx) {
  Command command{"SET", std::string(key), std::string(value)};
  AppendExpiration(command, expiration);
  if (nx) command.emplace_back("NX");
  return command;
}

// Picks the unit as AppendExpiration does, but has no special values: 90 s gives EXPIRE 90, 1500
// ms gives PEXPIRE 1500, and zero gives PEXPIRE 0, on which Redis deletes the key.
Command ExpireCommand(std::string_view key, Duration expiration) {
  using std::chrono::seconds;
  if (expiration < seconds(1) || expiration % seconds(1) != Duration::zero()) {
    return Command{"PEXPIRE", std::string(key),
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(expiration).count())};
  }
  return Command{"EXPIRE", std::string(key),
                 std::to_string(std::chrono::duration_cast<seconds>(expiration).count())};
}

Command ScriptCommand(const char* name, const std::string& script, const std::vector<std::string>& keys,
                      const std::vector<std::string>& args) {
  // The key count stands between the script and the keys because it tells the server where KEYS
  // ends and ARGV begins: one key and one argument give EVAL script 1 key arg.
  Command command{name, script, std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Redis knows a cached script by the lower-case hex SHA-1 of its source, so this must hash the
// exact bytes that EVAL would send; one changed space gives another digest.
std::string Sha1Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("redis: cannot hash the script");
  }
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes. The 20 bytes of SHA-1 become 40
  // characters.
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Redis puts the error code first in the text, so the prefix is enough to tell an uncached script
// from other server errors.
bool NoScript(const ServerError& e) { return std::string_view(e.what()).starts_with("NOSCRIPT"); }

}  // namespace

// Conversions.

std::int64_t AsInteger(const Reply& r) {
  detail::Checked(r);
  if (r.kind == Reply::Kind::Integer) return r.integer;
  WrongKind(r, "integer");
}

std::string AsText(const Reply& r) {
  detail::Checked(r);
  if (r.kind == Reply::Kind::String || r.kind == Reply::Kind::Status) return r.text;
  // Integers are accepted too and come back as decimal text, 42 as "42".
  if (r.kind == Reply::Kind::Integer) return std::to_string(r.integer);
  WrongKind(r, "string");
}

bool AsFlag(const Reply& r) {
  // Has to come before Checked, which throws Nil for this kind.
  if (r.kind == Reply::Kind::Nil) return false;  // SET ... NX that did not set
  detail::Checked(r);
  if (r.kind == Reply::Kind::Integer) return r.integer != 0;
  if (r.kind == Reply::Kind::Status) return r.text == "OK";
  WrongKind(r, "integer");
}

// Expects the flat reply of HGETALL: "a", "1", "b", "2" becomes a=1, b=2, and an odd length is
// refused before any pair is read. A missing key gives an empty array, hence an empty map and not
// Nil.
std::map<std::string, std::string> AsTextMap(const Reply& r) {
  detail::Checked(r);
  if (r.kind != Reply::Kind::Array || r.elements.size() % 2 != 0) WrongKind(r, "array of pairs");
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < r.elements.size(); i += 2) out[AsText(r.elements[i])] = AsText(r.elements[i + 1]);
  return out;
}

std::vector<std::optional<std::string>> AsOptionalTexts(const Reply& r) {
  detail::Checked(r);
  if (r.kind != Reply::Kind::Array) WrongKind(r, "array");
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (const Reply& e : r.elements) {
    // Nil elements are tested first because AsText would throw on them. This keeps the result
    // aligned with the request: fields x, y with y missing give two entries, the second one empty.
    if (e.kind == Reply::Kind::Nil) {
      out.emplace_back();
    } else {
      out.emplace_back(AsText(e));
    }
  }
  return out;
}

Reply AsReply(const Reply& r) { return detail::Checked(r); }

namespace {

std::vector<bool> AsFlags(const Reply& r) {
  detail::Checked(r);
  if (r.kind != Reply::Kind::Array) WrongKind(r, "array");
  std::vector<bool> out;
  for (const Reply& e : r.elements) out.push_back(AsFlag(e));
  return out;
}

}  // namespace

// Script.

Script::Script(std::string src) : src_(std::move(src)), hash_(Sha1Hex(src_)) {}

// Redis runs a script without interleaving other commands, so no one can take over the lock
// between the comparison and the delete. The local static is built once, on the first call, even
// when threads race for it.
const Script& UnlockScript() {
  static const Script script(
      "\n"
      "if redis.call(\"get\",KEYS[1]) == ARGV[1] then\n"
      "    return redis.call(\"del\",KEYS[1])\n"
      "else\n"
      "    return 0\n"
      "end");
  return script;
}

// Pipeline.

namespace detail {

// Shared by the pipeline, which fills it in Exec, and the Cmd handle, which only reads it, so a
// handle stays usable after its pipeline is gone. failure holds only a failed exchange; an error
// reply stays in reply and is thrown on conversion.
struct CmdState {
  bool done = false;
  Reply reply;
  std::exception_ptr failure;
  std::function<void(const Reply&)> check;  // throws what the command's Val would
};

const Reply& ExecutedReply(const CmdState& state) {
  if (!state.done) throw std::logic_error("redis: pipeline not executed");
  if (state.failure) std::rethrow_exception(state.failure);
  return state.reply;
}

}  // namespace detail

Pipeline::Pipeline(Executor executor) : executor_(std::move(executor)) {}

// Adds to commands_ and states_ together, since Exec pairs them by index.
template <class T>
Cmd<T> Pipeline::Queue(Command command, T (*convert)(const Reply&)) {
  auto state = std::make_shared<detail::CmdState>();
  // Hides the type T behind a common signature, so Exec can test any reply for an error without
  // knowing the command's result type.
  state->check = [convert](const Reply& r) { (void)convert(r); };
  commands_.push_back(std::move(command));
  states_.push_back(state);
  return Cmd<T>(std::move(state), convert);
}

Cmd<std::int64_t> Pipeline::Del(const std::vector<std::string>& keys) {
  return Queue(DelCommand("DEL", keys), &AsInteger);
}
Cmd<std::int64_t> Pipeline::Exists(const std::vector<std::string>& keys) {
  return Queue(DelCommand("EXISTS", keys), &AsInteger);
}
// A missing key is an error here, so it makes Exec throw Nil; the handles of the other commands
// are still filled.
Cmd<std::string> Pipeline::Get(std::string_view key) { return Queue(KeyCommand("GET", key), &AsText); }
Cmd<std::int64_t> Pipeline::HDel(std::string_view key, const std::vector<std::string>& fields) {
  return Queue(HDelCommand(key, fields), &AsInteger);
}
Cmd<std::string> Pipeline::HGet(std::string_view key, std::string_view field) {
  return Queue(Command{"HGET", std::string(key), std::string(field)}, &AsText);
}
Cmd<std::map<std::string, std::string>> Pipeline::HGetAll(std::string_view key) {
  return Queue(KeyCommand("HGETALL", key), &AsTextMap);
}
Cmd<std::vector<std::optional<std::string>>> Pipeline::HMGet(std::string_view key,
                                                             const std::vector<std::string>& fields) {
  return Queue(HMGetCommand(key, fields), &AsOptionalTexts);
}
Cmd<bool> Pipeline::HMSet(std::string_view key, const std::map<std::string, std::string>& values) {
  return Queue(HashSetCommand("HMSET", key, values), &AsFlag);
}
Cmd<std::int64_t> Pipeline::HSet(std::string_view key, const std::map<std::string, std::string>& values) {
  return Queue(HashSetCommand("HSET", key, values), &AsInteger);
}
Cmd<bool> Pipeline::HSetNX(std::string_view key, std::string_view field, std::string_view value) {
  return Queue(Command{"HSETNX", std::string(key), std::string(field), std::string(value)}, &AsFlag);
}
Cmd<std::string> Pipeline::Set(std::string_view key, std::string_view value, Duration expiration) {
  return Queue(SetCommand(key, value, expiration, false), &AsText);
}
Cmd<bool> Pipeline::SetNX(std::string_view key, std::string_view value, Duration expiration) {
  // AsFlag reads the nil reply as false, so a key that already exists does not make Exec throw.
  return Queue(SetCommand(key, value, expiration, true), &AsFlag);
}
Cmd<std::int64_t> Pipeline::Expire(std::string_view key, Duration expiration) {
  return Queue(ExpireCommand(key, expiration), &AsInteger);
}
Cmd<Reply> Pipeline::Do(Command command) { return Queue(std::move(command), &AsReply); }

// Handles already given out are never filled after this; their Val keeps throwing
// std::logic_error.
void Pipeline::Discard() {
  commands_.clear();
  states_.clear();
}

std::vector<Reply> Pipeline::Exec(const context::Context& ctx) {
  // The queue is taken out before anything is sent, so the pipeline is empty and ready for new
  // commands even when the exchange throws.
  std::vector<Command> commands = std::move(commands_);
  std::vector<std::shared_ptr<detail::CmdState>> states = std::move(states_);
  Discard();
  if (commands.empty()) return {};
  std::vector<Reply> replies;
  try {
    replies = executor_(ctx, commands);
    // Replies are matched to commands by position, so a wrong count makes every one of them
    // doubtful. Thrown inside the try, it is recorded in each handle like any failed exchange.
    if (replies.size() != commands.size()) throw std::runtime_error("redis: pipeline got the wrong number of replies");
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    for (auto& state : states) {
      state->done = true;
      state->failure = failure;
    }
    throw;
  }
  std::exception_ptr first;
  for (std::size_t i = 0; i < states.size(); ++i) {
    states[i]->done = true;
    states[i]->reply = replies[i];
    // Only the check is skipped after the first error; the loop goes on so that later handles get
    // their replies. If the second of three commands fails, its error is thrown below, yet the
    // first and third can still be read.
    if (first) continue;
    try {
      states[i]->check(replies[i]);
    } catch (...) {
      first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return replies;
}

// Client: the typed operations over Do and Process.

Reply Client::Do(const context::Context&, const Command&) { throw std::runtime_error("redis: client has no server"); }

std::vector<Reply> Client::Process(const context::Context&, const std::vector<Command>&, bool) {
  throw std::runtime_error("redis: client has no server");
}

std::int64_t Client::Del(const context::Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger(Do(ctx, DelCommand("DEL", keys)));
}

std::int64_t Client::Exists(const context::Context& ctx, const std::vector<std::string>& keys) {
  return AsInteger(Do(ctx, DelCommand("EXISTS", keys)));
}

std::string Client::Get(const context::Context& ctx, std::string_view key) {
  return AsText(Do(ctx, KeyCommand("GET", key)));
}

std::int64_t Client::HDel(const context::Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return AsInteger(Do(ctx, HDelCommand(key, fields)));
}

std::string Client::HGet(const context::Context& ctx, std::string_view key, std::string_view field) {
  return AsText(Do(ctx, Command{"HGET", std::string(key), std::string(field)}));
}

std::map<std::string, std::string> Client::HGetAll(const context::Context& ctx, std::string_view key) {
  return AsTextMap(Do(ctx, KeyCommand("HGETALL", key)));
}

std::vector<std::optional<std::string>> Client::HMGet(const context::Context& ctx, std::string_view key,
                                                      const std::vector<std::string>& fields) {
  return AsOptionalTexts(Do(ctx, HMGetCommand(key, fields)));
}

bool Client::HMSet(const context::Context& ctx, std::string_view key, const std::map<std::string, std::string>& values) {
  return AsFlag(Do(ctx, HashSetCommand("HMSET", key, values)));
}

std::int64_t Client::HSet(const context::Context& ctx, std::string_view key,
                          const std::map<std::string, std::string>& values) {
  return AsInteger(Do(ctx, HashSetCommand("HSET", key, values)));
}

bool Client::HSetNX(const context::Context& ctx, std::string_view key, std::string_view field, std::string_view value) {
  return AsFlag(Do(ctx, Command{"HSETNX", std::string(key), std::string(field), std::string(value)}));
}

// The return type is qualified because inside Client the name Pipeline means this member function.
// The lambda keeps a bare pointer to the client and reaches the derived class through the virtual
// Process.
redisdb::Pipeline Client::Pipeline() {
  return redisdb::Pipeline(
      [this](const context::Context& ctx, const std::vector<Command>& commands) { return Process(ctx, commands, false); });
}

std::string Client::Set(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration) {
  return AsText(Do(ctx, SetCommand(key, value, expiration, false)));
}

bool Client::SetNX(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration) {
  try {
    return AsFlag(Do(ctx, SetCommand(key, value, expiration, true)));
  } catch (const Nil&) {
    return false;
  }
}

redisdb::Pipeline Client::TxPipeline() {
  return redisdb::Pipeline(
      [this](const context::Context& ctx, const std::vector<Command>& commands) { return Process(ctx, commands, true); });
}

// The script returns 1 or 0 for deleted or not, but the result is dropped: a caller cannot tell
// from this call whether it still held the lock.
void Client::Unlock(const context::Context& ctx, std::string_view key, std::string_view value) {
  Run(ctx, UnlockScript(), {std::string(key)}, {std::string(value)});
}

std::string Client::Ping(const context::Context& ctx) { return AsText(Do(ctx, Command{"PING"})); }

std::int64_t Client::Expire(const context::Context& ctx, std::string_view key, Duration expiration) {
  return AsInteger(Do(ctx, ExpireCommand(key, expiration)));
}

Reply Client::Eval(const context::Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args) {
  return Do(ctx, ScriptCommand("EVAL", script, keys, args));
}

Reply Client::EvalSha(const context::Context& ctx, const std::string& sha1, const std::vector<std::string>& keys,
                      const std::vector<std::string>& args) {
  return Do(ctx, ScriptCommand("EVALSHA", sha1, keys, args));
}

std::string Client::ScriptLoad(const context::Context& ctx, const std::string& script) {
  return AsText(Do(ctx, Command{"SCRIPT", "LOAD", script}));
}

std::vector<bool> Client::ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes) {
  Command command{"SCRIPT", "EXISTS"};
  command.insert(command.end(), hashes.begin(), hashes.end());
  return AsFlags(Do(ctx, command));
}

// Tries the short digest first and sends the source only if the server lacks it. NOSCRIPT means
// nothing was run, so the EVAL cannot repeat the script's effects; it also caches the script, so
// later calls succeed with the digest alone. Any other error passes through without a second
// attempt.
Reply Client::Run(const context::Context& ctx, const Script& script, const std::vector<std::string>& keys,
                  const std::vector<std::string>& args) {
  try {
    return EvalSha(ctx, script.Hash(), keys, args);
  } catch (const ServerError& e) {
    if (!NoScript(e)) throw;
  }
  return Eval(ctx, script.Src(), keys, args);
}

// The single-server client.

namespace detail {

namespace {

// The client over one server: a thin layer on a Pool, which does the exchanges.
class RedisClient final : public Client {
 public:
  RedisClient(std::string addr, Options options) : pool_(std::move(addr), std::move(options)) {}

  ~RedisClient() override {
    // Destructors are noexcept by default, so an exception from Close that left this one would end
    // the process.
    try {
      pool_.Close();
    } catch (const std::exception& e) {
      logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("关闭redis错误");
    }
  }

  Reply Do(const context::Context& ctx, const Command& command) override {
    Reply reply = pool_.Exchange(ctx, command);
    // Turns nil and error replies into exceptions here, so callers of Do receive only replies that
    // carry a value.
    Checked(reply);
    return reply;
  }

  // Replies are not checked: an error or nil reply stays in its place in the list, and
  // Pipeline::Exec assigns it to its command.
  std::vector<Reply> Process(const context::Context& ctx, const std::vector<Command>& commands,
                             bool transaction) override {
    if (commands.empty()) return {};
    if (!transaction) return pool_.Exchange(ctx, commands);
    // The wrapped exchange is reduced again to one reply per original command, which is why the
    // original count is passed along; Exec rejects any other number.
    return TransactionReplies(pool_.Exchange(ctx, Transaction(commands)), commands.size());
  }

  std::string Address() const override { return pool_.Addr(); }

 private:
  Pool pool_;
};

}  // namespace

std::unique_ptr<Client> NewNodeClient(std::string addr, Options options) {
  return std::make_unique<RedisClient>(std::move(addr), std::move(options));
}

}  // namespace detail

std::unique_ptr<Client> NewRedisDB(const Redis& config) {
  // Builds the shared script at startup, so a hashing failure appears here and not at the first
  // Unlock. It stands outside the try and is therefore not reported as a ping error.
  UnlockScript();
  std::unique_ptr<Client> client;
  try {
    if (detail::Upper(config.Type) == "CLUSTER") {
      client = detail::NewClusterClient(config.Addrs, detail::ClientOptions(config));
    } else {
      // front() on an empty vector is undefined, so this must come first. The exception is caught
      // below and reaches the caller with the ping error prefix.
      if (config.Addrs.empty()) throw std::runtime_error("redis: no server address (Redis.Addrs is empty)");
      client = detail::NewNodeClient(config.Addrs.front(), detail::ClientOptions(config));
    }
    client->Ping(context::Background());
  } catch (const std::exception& e) {
    // Destroys the client, and with it its connections, before the error leaves; it does nothing
    // when construction itself failed and the pointer is still null.
    client.reset();
    throw std::runtime_error(fmtx::Sprintf("Redis客户端Ping错误: %+v", e));
  }
  return client;
}

}  // namespace service::redisdb
