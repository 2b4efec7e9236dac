// The service binary on a Redis that stops answering (every process of it
// stopped with SIGSTOP), with forty "lock" sessions sending commands: no
// session ends and no lock changes hands, each command is refused with its
// error frame and done when sent again once Redis answers, and new clients
// are answered meanwhile: "time" at once, the others (refused, since their
// token cannot be checked) within 3 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/init/auther/auther.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/support/frozen.h"
#include "tests/support/net.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"
#include "tests/support/service_process.h"
#include "tests/ws/fixture.h"

namespace {

using namespace std::chrono_literals;
using service::context::Background;
using service::json::Value;
using tests::support::ServiceProcess;
using tests::support::ServiceProcessOptions;
using tests::ws::Bearer;
using tests::ws::Target;
using tests::ws::WsClient;
using Clock = std::chrono::steady_clock;

constexpr char kKeepAlive[] = "client send keeplive message!";
const std::string kUnchecked = "当前用户的令牌未能及时检查,指令未执行,请重试:";

std::string Cmd(const std::string& op, const std::string& doc) {
  return service::json::Marshal(Value{{"type", "lock"}, {"data", {{"docId", doc}, {"op", op}}}});
}

bool Unchecked(const Value& frame) {
  return frame.contains("error") && frame["message"].is_string() &&
         frame["message"].get<std::string>().starts_with(kUnchecked);
}

// The next frame but the administrator check's: no platform runs here, so
// the check fails and the session goes on as a user who is no administrator.
Value Next(WsClient& c) {
  for (;;) {
    Value v = c.ReadJSON();
    if (!v.is_object() || v.value("error", "") != "user" ||
        !v.value("message", "").starts_with("获取当前用户登录信息失败")) {
      return v;
    }
  }
}

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// The servers, Redis of the test's own (to be frozen), the service binary on
// them and tokens of its users in one project.
class FrozenRedisRig {
 public:
  explicit FrozenRedisRig(const std::string& patch = R"({"App":{"Root":{"UserName":"admin"}}})", int log_level = 3) {
    for (auto accessor : {&tests::support::Mosquitto, &tests::support::Etcd, &tests::support::Postgres}) {
      const auto found = tests::support::Lookup(accessor);
      if (found.info == nullptr) {
        skip_ = found.reason;
        return;
      }
    }
    redis_ = tests::support::MakeServer("redis");
    if (std::string failure = tests::support::StartOwn(*redis_); !failure.empty()) {
      skip_ = failure;
      return;
    }
    ServiceProcessOptions o;
    o.ServerName = "frozen-redis-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
    o.Redis = &redis_->Info();
    o.LogLevel = log_level;
    o.ConfigPatch = patch;
    service_ = std::make_unique<ServiceProcess>(o);
    service_->Start();
    service::redisdb::Redis rc;
    rc.Addrs = {redis_->Info().Address()};
    client_ = service::redisdb::NewRedisDB(rc);
    service::config::JWTAuth jc;
    jc.Enable = true;
    jc.SigningMethod = "HS512";
    jc.SigningKey = o.SigningKey;
    jc.Expired = 3600;
    auth_ = service::init::auther::NewAuth(*client_, jc);
  }
  const std::string& Skip() const { return skip_; }

  ServiceProcess& Service() { return *service_; }
  int Port() const { return service_->HttpPort(); }
  pid_t RedisPid() const { return redis_->Pid(); }
  std::string Token(const std::string& user) const {
    return Bearer(
        auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken());
  }
  std::unique_ptr<WsClient> Lock(const std::string& user, const std::string& doc) const {
    return std::make_unique<WsClient>(Port(),
                                      Target("lock", project, Token(user), R"({"docId":")" + doc + R"(","op":"query"})"));
  }

  const std::string project = "frozen";

 private:
  static inline int serial_ = 0;
  std::string skip_;
  std::unique_ptr<tests::support::Server> redis_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<service::redisdb::Client> client_;
  std::unique_ptr<service::pkg::auth::Auther> auth_;
};

#define FROZEN_RIG(rig, ...)                                 \
  FrozenRedisRig rig{__VA_ARGS__};                           \
  if (!rig.Skip().empty()) VESPRIN_SKIP_OR_FAIL(rig.Skip())

TEST(FrozenRedis, FortyLockSessionsKeepTheirLocksAndNewClientsAreAnswered) {
  for (auto accessor : {&tests::support::Mosquitto, &tests::support::Etcd, &tests::support::Postgres}) {
    const auto found = tests::support::Lookup(accessor);
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
  }
  VESPRIN_OWN_SERVER(redis, "redis");
  ServiceProcessOptions o;
  o.ServerName = "frozen-redis-" + std::to_string(getpid());
  o.Redis = &redis->Info();
  o.LogLevel = 3;
  o.ConfigPatch = R"({"App":{"Root":{"UserName":"admin"}}})";
  ServiceProcess service(o);
  service.Start();

  service::redisdb::Redis rc;
  rc.Addrs = {redis->Info().Address()};
  auto client = service::redisdb::NewRedisDB(rc);
  service::config::JWTAuth jc;
  jc.Enable = true;
  jc.SigningMethod = "HS512";
  jc.SigningKey = o.SigningKey;
  jc.Expired = 3600;
  auto auth = service::init::auther::NewAuth(*client, jc);
  const std::string project = "frozen";
  auto token = [&](const std::string& user) {
    return Bearer(
        auth->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken());
  };

  // Twenty documents, each with its holder, who locks it, and a watcher.
  constexpr int kDocs = 20;
  struct Pair {
    std::string doc;
    std::unique_ptr<WsClient> holder, watcher;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < kDocs; ++i) {
    Pair p;
    p.doc = "d" + std::to_string(i);
    const std::string query = R"({"docId":")" + p.doc + R"(","op":"query"})";
    p.holder =
        std::make_unique<WsClient>(service.HttpPort(), Target("lock", project, token("h" + std::to_string(i)), query));
    ASSERT_EQ(Next(*p.holder)["data"]["docId"], p.doc);
    p.watcher =
        std::make_unique<WsClient>(service.HttpPort(), Target("lock", project, token("w" + std::to_string(i)), query));
    ASSERT_EQ(Next(*p.watcher)["data"]["docId"], p.doc);
    p.holder->Send(Cmd("lock", p.doc));
    ASSERT_EQ(Next(*p.holder)["data"]["lock"], true);
    ASSERT_EQ(Next(*p.watcher)["data"]["lock"], true);
    pairs.push_back(std::move(p));
  }
  const std::string admin = token("admin");
  const std::string newcomer = token("newcomer");

  {
    tests::support::Frozen frozen(redis->Pid());
    const auto frozen_at = Clock::now();
    // Every session sends a keep-alive and a command (the holders would
    // unlock, the watchers lock), and gets the command's refusal.
    auto send_all = [&] {
      for (Pair& p : pairs) {
        p.holder->Send(kKeepAlive);
        p.holder->Send(Cmd("unlock", p.doc));
        p.watcher->Send(kKeepAlive);
        p.watcher->Send(Cmd("lock", p.doc));
      }
    };
    auto refused_all = [&] {
      for (Pair& p : pairs) {
        for (auto [c, op] : {std::pair{p.holder.get(), "unlock"}, std::pair{p.watcher.get(), "lock"}}) {
          const Value refused = Next(*c);
          EXPECT_TRUE(Unchecked(refused)) << p.doc << ": " << refused.dump();
          EXPECT_EQ(refused["error"], op) << refused.dump();
        }
      }
    };
    send_all();
    const auto sent = Clock::now();
    refused_all();
    std::cout << "the forty refusals within " << Ms(Clock::now() - sent).count() << " ms\n";

    // New clients while the forty send again: "time" needs no Redis; the
    // others' tokens cannot be checked, so their answer is the refusal.
    send_all();
    const auto opened = Clock::now();
    WsClient time(service.HttpPort(), "/core/ws/time");
    std::string text;
    ASSERT_EQ(time.Read(text, 10s), WsClient::Got::kFrame);
    const auto time_took = Clock::now() - opened;
    std::cout << "time: first frame after " << Ms(time_took).count() << " ms\n";
    EXPECT_LT(time_took, 2s) << "the time client waited for the workers";
    struct Newcomer {
      const char* kind;
      std::string token, query;
    };
    const std::vector<Newcomer> newcomers = {
        {"report", admin, ""},
        {"data", admin, R"({"all":true})"},
        {"lock", newcomer, R"({"docId":"elsewhere","op":"query"})"},
    };
    for (const Newcomer& n : newcomers) {
      const auto start = Clock::now();
      bool answered = false;
      try {
        WsClient c(service.HttpPort(), Target(n.kind, project, n.token, n.query));
        answered = c.Read(text, 10s) != WsClient::Got::kNothing;
      } catch (const std::runtime_error&) {
        answered = true;  // refused at the upgrade
      }
      const auto took = Clock::now() - start;
      std::cout << n.kind << ": answered after " << Ms(took).count() << " ms\n";
      EXPECT_TRUE(answered) << n.kind;
      EXPECT_LT(took, 4s) << n.kind << " waited for the frozen store";
    }
    refused_all();

    // Keep-alives once a second, as a client sends them, past the store's
    // own read time-out (10 s): no other wait ends a session either.
    while (Clock::now() - frozen_at < 12s) {
      for (Pair& p : pairs) {
        p.holder->Send(kKeepAlive);
        p.watcher->Send(kKeepAlive);
      }
      std::this_thread::sleep_for(1s);
    }
  }

  // Every session outlived the freeze with its lock: the holders' unlock,
  // sent again until Redis answers, reaches the watchers as the first
  // change since.
  for (Pair& p : pairs) {
    Value unlocked;
    const auto until = Clock::now() + 20s;
    do {
      p.holder->Send(Cmd("unlock", p.doc));
      unlocked = Next(*p.holder);
    } while (Unchecked(unlocked) && Clock::now() < until);
    EXPECT_EQ(unlocked["data"]["lock"], false) << p.doc << ": " << unlocked.dump();
    EXPECT_EQ(unlocked["data"]["viewUsers"].size(), 2u) << p.doc << ": " << unlocked.dump();
    EXPECT_EQ(Next(*p.watcher), unlocked) << p.doc << ": the lock changed hands during the freeze";
  }
  EXPECT_EQ(service.Stop(), 0) << service.LogTail();
}

// A reconnect burst, as clients make after a network blip: 300 "report"
// and "lock" clients at once, then a "time" client. Each new client's checks
// that wait for Redis (the token middleware's, the endpoint's token and
// permissions) wait on a lane of their own, never on the workers every
// request needs: with Redis frozen, "time" gets its frame at once and every
// other client its answer (the refusal of a token that cannot be checked)
// within about a second; with Redis answering, the burst is served.
TEST(FrozenRedis, AReconnectBurstHoldsNoRequestThatNeedsNoRedis) {
  FROZEN_RIG(rig);
  constexpr int kBurst = 300;
  struct Outcome {
    Clock::duration took{};
    bool answered = false;
  };
  // The burst, then "time" once every client of it has begun; "time"'s wait.
  auto burst = [&](std::vector<Outcome>& out) {
    out.assign(kBurst, Outcome{});
    std::vector<std::string> tokens;
    for (int i = 0; i < kBurst; ++i) tokens.push_back(rig.Token("u" + std::to_string(i)));
    std::atomic<int> begun{0};
    std::vector<std::jthread> clients;  // joined however "time" ends
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&, i] {
        const bool lock = i % 2 == 1;
        const std::string target =
            lock ? Target("lock", rig.project, tokens[i], R"({"docId":"b)" + std::to_string(i) + R"(","op":"query"})")
                 : Target("report", rig.project, tokens[i]);
        ++begun;
        const auto start = Clock::now();
        try {
          WsClient c(rig.Port(), target);
          std::string text;
          out[i].answered = c.Read(text, 10s) != WsClient::Got::kNothing;
        } catch (const std::runtime_error&) {
          out[i].answered = true;  // refused at the upgrade
        }
        out[i].took = Clock::now() - start;
      });
    }
    while (begun < kBurst) std::this_thread::yield();
    const auto opened = Clock::now();
    Clock::duration time_took = 10s;
    {
      WsClient time(rig.Port(), "/core/ws/time");
      std::string text;
      if (time.Read(text, 10s) == WsClient::Got::kFrame) time_took = Clock::now() - opened;
    }
    for (auto& t : clients) t.join();
    return time_took;
  };
  auto report = [](const char* what, const std::vector<Outcome>& out, Clock::duration time_took) {
    std::vector<Clock::duration> took;
    for (const Outcome& o : out) took.push_back(o.took);
    std::sort(took.begin(), took.end());
    std::cout << what << ": \"time\" after " << Ms(time_took).count() << " ms; the burst's answers: median "
              << Ms(took[took.size() / 2]).count() << " ms, slowest " << Ms(took.back()).count() << " ms\n";
    return took.back();
  };

  std::vector<Outcome> well;
  const auto well_time = burst(well);
  report("Redis answering", well, well_time);
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(well[i].answered) << "client " << i;

  std::vector<Outcome> frozen_out;
  Clock::duration frozen_time{};
  {
    tests::support::Frozen frozen(rig.RedisPid());
    frozen_time = burst(frozen_out);
  }
  const auto slowest = report("Redis frozen", frozen_out, frozen_time);
  EXPECT_LT(frozen_time, 1s) << "the \"time\" client waited behind checks that wait for the frozen store";
  EXPECT_LT(slowest, 3s) << "a new client waited past its check's deadline";
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(frozen_out[i].answered) << "client " << i;
  EXPECT_EQ(rig.Service().Stop(), 0) << rig.Service().LogTail();
}

// A lock client that sends on its own schedule and reads whatever comes
// meanwhile, as an editor in a browser does; all of them on one thread.
class Editor {
 public:
  Editor(boost::asio::io_context& ioc, int port, const std::string& target, std::string doc)
      : ws_(ioc), doc_(std::move(doc)) {
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    for (;;) {  // the state of the document it opened
      boost::beast::flat_buffer b;
      ws_.read(b);
      const Value v = Value::parse(boost::beast::buffers_to_string(b.data()));
      if (v.contains("data")) break;
    }
  }
  // Reads until Stop; every frame but the administrator check's answers the
  // oldest command sent.
  void Start() { Read(); }
  void KeepAlive() { Write(kKeepAlive); }
  void Command() {
    Write(Cmd("lock", doc_));
    waiting_.push_back(Clock::now());
    ++sent_;
  }
  void Stop() { boost::beast::get_lowest_layer(ws_).cancel(); }

  Clock::duration worst{};
  int answered = 0;
  std::string odd;  // a frame that was no refusal
  int Sent() const { return sent_; }
  bool Waiting() const { return !waiting_.empty(); }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      const Value v = Value::parse(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      if (!Unchecked(v) && odd.empty()) odd = v.dump();
      if (!waiting_.empty()) {
        worst = std::max(worst, Clock::now() - waiting_.front());
        waiting_.pop_front();
      }
      ++answered;
      Read();
    });
  }
  void Write(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) WriteFront();
  }
  void WriteFront() {
    ws_.async_write(boost::asio::buffer(out_.front()), [this](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      out_.pop_front();
      if (!out_.empty()) WriteFront();
    });
  }

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::string doc_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  std::deque<Clock::time_point> waiting_;  // the commands' sending times
  int sent_ = 0;
};

// Lock sessions that go on through a frozen Redis as editors do: a
// keep-alive a second and a command every two. A keep-alive waits for no
// token round, a command for one round at most: every command is answered
// (refused, since its token cannot be checked) within about a round of its
// sending, however long the freeze, instead of later and later.
TEST(FrozenRedis, LockFramesAreAnsweredWithinARoundThroughAFreeze) {
  FROZEN_RIG(rig);
  constexpr int kSessions = 10;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<Editor>> editors;
  for (int i = 0; i < kSessions; ++i) {
    const std::string doc = "doc" + std::to_string(i);
    editors.push_back(std::make_unique<Editor>(
        ioc, rig.Port(), Target("lock", rig.project, rig.Token("e" + std::to_string(i)), R"({"docId":")" + doc + R"(","op":"query"})"),
        doc));
    editors.back()->Start();
  }
  {
    tests::support::Frozen frozen(rig.RedisPid());
    const auto start = Clock::now();
    boost::asio::steady_timer tick(ioc);
    int ticks = 0;
    std::function<void()> on_tick = [&] {
      if (Clock::now() - start >= 11s) return;
      for (auto& e : editors) {
        e->KeepAlive();
        if (ticks % 2 == 0) e->Command();
      }
      ++ticks;
      tick.expires_at(start + ticks * 1s);
      tick.async_wait([&](boost::beast::error_code) { on_tick(); });
    };
    on_tick();
    // The ticks, then the last answers (bounded).
    auto waiting = [&] {
      for (auto& e : editors) {
        if (e->Waiting()) return true;
      }
      return false;
    };
    while ((Clock::now() - start < 11s || waiting()) && Clock::now() - start < 25s) {
      ioc.run_for(100ms);
    }
  }
  Clock::duration slowest{};
  for (int i = 0; i < kSessions; ++i) {
    Editor& e = *editors[i];
    EXPECT_EQ(e.answered, e.Sent()) << "session " << i << ": commands left unanswered";
    EXPECT_TRUE(e.odd.empty()) << "session " << i << ": " << e.odd;
    slowest = std::max(slowest, e.worst);
    e.Stop();
  }
  ioc.run_for(100ms);
  std::cout << "the slowest answer to a command during the freeze: " << Ms(slowest).count() << " ms\n";
  EXPECT_LT(slowest, 3s) << "a command's answer waited behind the rounds of earlier frames";
  editors.clear();
  // A session's lock after the freeze.
  auto after = rig.Lock("e-after", "doc-after");
  ASSERT_EQ(Next(*after)["data"]["docId"], "doc-after");
  Value locked;
  const auto until = Clock::now() + 20s;
  do {
    after->Send(Cmd("lock", "doc-after"));
    locked = Next(*after);
  } while (Unchecked(locked) && Clock::now() < until);
  EXPECT_EQ(locked["data"]["lock"], true) << locked.dump();
  EXPECT_EQ(rig.Service().Stop(), 0) << rig.Service().LogTail(400);
}

// Five lock sessions that flood the service with frames that end nothing
// (commands it does not know, keep-alives), and probes of paths that do not
// exist: a line one session (or one kind of failed request) repeats many
// times a second is written once a second at most, with how many were folded
// into it, so the log stays small and still accounts for every frame.
TEST(LogFlood, RepeatedLinesAreFoldedWithHowManyWereFolded) {
  FROZEN_RIG(rig, R"({"App":{"Root":{"UserName":"admin"},"Log":{"Format":"json"}}})", 4);
  constexpr int kSessions = 5;
  constexpr int kBatch = 100;
  const std::string unknown = Cmd("bogus", "d");
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(rig.Lock("f" + std::to_string(i), "d"));
    ASSERT_TRUE(Next(*sessions.back()).contains("data"));
  }
  // Each line stands for itself and the ones folded into it.
  struct Told {
    int unknown = 0, keep_alive = 0, not_found = 0, lines = 0;
  };
  auto tally = [&] {
    Told t;
    std::istringstream log(rig.Service().Log());
    for (std::string line; std::getline(log, line);) {
      if (!line.starts_with("{")) continue;
      const Value l = Value::parse(line, nullptr, false);
      if (!l.is_object()) continue;
      const std::string msg = l.value("msg", "");
      const int n = 1 + l.value("suppressed", 0);
      if (msg.starts_with("websocket请求参数不支持:")) {
        t.unknown += n;
        ++t.lines;
      } else if (msg.starts_with("文档锁接收心跳")) {
        t.keep_alive += n;
        ++t.lines;
      } else if (msg == "服务处理发生错误") {
        t.not_found += n;
        ++t.lines;
      }
    }
    return t;
  };
  // Start-up's own requests (a readiness probe's 404) are not the probes'.
  const int not_found_before = tally().not_found;
  const std::uintmax_t before = std::filesystem::file_size(rig.Service().LogPath());
  std::vector<int> sent(kSessions);
  std::vector<std::string> odd(kSessions);
  std::vector<std::thread> flooders;
  const auto start = Clock::now();
  for (int i = 0; i < kSessions; ++i) {
    flooders.emplace_back([&, i] {
      WsClient& c = *sessions[i];
      while (Clock::now() - start < 10s && odd[i].empty()) {
        for (int k = 0; k < kBatch; ++k) {
          c.Send(unknown);
          c.Send(kKeepAlive);
        }
        for (int k = 0; k < kBatch && odd[i].empty(); ++k) {
          const Value v = Next(c);
          if (v.value("message", "") != "websocket请求参数不支持:bogus") odd[i] = v.dump();
        }
        sent[i] += kBatch;
      }
    });
  }
  constexpr int kProbes = 500;
  for (int i = 0; i < kProbes; ++i) {
    const std::string reply = tests::support::Exchange(
        "127.0.0.1", rig.Port(), "GET /nowhere/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        [](std::string_view) { return false; }, 10s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  }
  for (auto& t : flooders) t.join();
  const auto flooded = Clock::now() - start;
  int frames = 0;
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(odd[i].empty()) << "session " << i << ": " << odd[i];
    frames += sent[i];
  }
  const std::uintmax_t during = std::filesystem::file_size(rig.Service().LogPath()) - before;
  // The sessions end: what each held back is written as it goes.
  sessions.clear();

  Told told = tally();
  for (const auto until = Clock::now() + 10s;
       (told.unknown < frames || told.keep_alive < frames || told.not_found - not_found_before < kProbes) &&
       Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    told = tally();
  }
  std::cout << frames << " unknown commands and " << frames << " keep-alives from " << kSessions << " sessions and "
            << kProbes << " probes in " << Ms(flooded).count() << " ms: " << during << " bytes of log, "
            << told.lines << " lines for them\n";
  EXPECT_EQ(told.unknown, frames) << "the folded count of the unknown commands";
  EXPECT_EQ(told.keep_alive, frames) << "the folded count of the keep-alives";
  EXPECT_EQ(told.not_found - not_found_before, kProbes) << "the folded count of the probes";
  EXPECT_LT(during, 1u << 20) << "the flood's lines were written one by one";
  EXPECT_EQ(rig.Service().Stop(), 0) << rig.Service().LogTail();
}

}  // namespace
