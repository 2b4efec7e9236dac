// The whole service as an operator runs it, for the system tests: the
// binary as a child process over real Redis, mosquitto, etcd and PostgreSQL,
// with the fake platform program (configs/fake-platform.json, the file of
// `scripts/run --fake-platform`) registered in etcd and seeding what the
// kinds read.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.pb.h"
#include "service/config/config.h"
#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/gormdb/gormdb.h"
#include "service/init/auther/auther.h"
#include "service/json/base64.h"
#include "service/json/value.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/redisdb/client.h"
#include "tests/apiclient/platform.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/service_process.h"
#include "tests/ws/fixture.h"

namespace tests::system {

namespace support = tests::support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::context::Background;
using service::json::Value;
using tests::ws::Bearer;
using tests::ws::Target;
using tests::ws::WsClient;

inline constexpr auto kWait = 30s;

// Polls until `done` holds; false when `wait` passed first.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

using support::ResidentMiB;

// The fake platform program over the test's servers: registered in etcd,
// its seed written to Redis and PostgreSQL for `project`; its replies from
// `file`.
class FakePlatform {
 public:
  FakePlatform(const support::ServerInfo& etcd, const support::ServerInfo& redis, const support::ServerInfo& pg,
               const std::string& project, const fs::path& dir, const std::string& file = FAKE_PLATFORM_FILE)
      : log_(dir / "fake-platform.out") {
    support::SpawnOptions o;
    o.argv = {"/usr/bin/env",
              "PGPASSWORD=" + pg.password,
              FAKE_PLATFORM_BINARY,
              "--etcd",
              "http://" + etcd.Address(),
              "--project",
              project,
              "--redis",
              redis.Address(),
              "--postgres",
              "host=" + pg.host + " port=" + std::to_string(pg.port) + " user=" + pg.user + " dbname=" + pg.database,
              file};
    o.log = log_;
    process_ = support::Process::Spawn(o);
    const bool ready = Eventually([&] { return Output().find("\nready\n") != std::string::npos || process_.Exited(); });
    if (!ready || process_.Exited()) throw std::runtime_error("the fake platform did not start:\n" + Output());
  }

  std::string Output() const { return "\n" + support::ReadFile(log_); }
  pid_t Pid() const { return process_.Pid(); }

  // The calls printed so far on path (all of them for "").
  std::vector<Value> Calls(const std::string& path) const {
    std::vector<Value> out;
    const std::string text = Output();
    for (std::size_t pos = text.find("\ncall "); pos != std::string::npos; pos = text.find("\ncall ", pos + 1)) {
      const std::size_t end = text.find('\n', pos + 1);
      if (end == std::string::npos) break;  // a line still being written
      Value call = Value::parse(text.substr(pos + 6, end - pos - 6));
      if (path.empty() || call["path"] == path) out.push_back(std::move(call));
    }
    return out;
  }

  // The exit status as the shell gives it.
  int Stop() {
    const std::optional<int> status = process_.Stop(SIGTERM);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

 private:
  fs::path log_;
  support::Process process_;
};

template <class M>
M Decoded(const Value& call) {
  const auto bytes = service::json::Base64Decode(call.at("requests").at(0).get<std::string>());
  M message;
  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return message;
}

// The frame with a numeric "time" (set by the service) checked and removed
// from its data.
inline Value Untimed(const std::string& frame) {
  Value v = Value::parse(frame);
  if (v.contains("data") && v["data"].is_object() && v["data"].contains("time") && v["data"]["time"].is_number()) {
    EXPECT_GT(v["data"]["time"].get<std::int64_t>(), 0) << frame;
    v["data"].erase("time");
  }
  return v;
}

// The client's next frame as JSON; null (and a failure) when none came.
inline Value Next(WsClient& c) {
  try {
    return Value::parse(c.Frame());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// The log lines that hold `part`: how many, their bytes, and how many lines
// they stand for (each one and the repeats folded into it, "suppressed=N").
struct LinesOf {
  std::size_t lines = 0, bytes = 0, count = 0;
};
inline LinesOf Lines(const std::string& log, const std::string& part) {
  LinesOf out;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    if (line.find(part) != std::string_view::npos) {
      ++out.lines;
      out.bytes += line.size() + 1;
      ++out.count;
      if (const std::size_t at = line.find(" suppressed="); at != std::string_view::npos) {
        out.count += std::strtoull(line.data() + at + 12, nullptr, 10);
      }
    }
    begin = end + 1;
  }
  return out;
}

class System : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto accessor : {&support::Redis, &support::Postgres}) {
      const auto found = support::Lookup(accessor);
      if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
    }
    // Of this binary's own: the platform's discovery names are fixed, and
    // other binaries' services on a shared broker would act on this
    // project's messages too.
    etcd_ = &tests::platform::OwnEtcd();
    broker_ = &tests::ws::OwnBroker();
    project_ = "system_" + std::to_string(getpid());
    server_name_ = "vesprin-system-" + std::to_string(getpid());

    service::redisdb::Redis rc;
    rc.Addrs = {support::Redis().Address()};
    redis_ = service::redisdb::NewRedisDB(rc);
    service::config::JWTAuth jc;
    jc.Enable = true;
    jc.SigningMethod = "HS512";
    jc.SigningKey = "system-test-signing-key";
    jc.Expired = 3600;
    jc.RedisPrefix = server_name_ + "-auth:";
    auth_ = service::init::auther::NewAuth(*redis_, jc);
    db_ = service::gormdb::NewDB(gormdb_test::Section(support::Postgres()));

    publisher_ = Publisher(server_name_ + "-publisher-");

    std::string tmpl = (fs::temp_directory_path() / "vesprin-system.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    platform_ =
        std::make_unique<FakePlatform>(*etcd_, support::Redis(), support::Postgres(), project_, dir_, PlatformFile());

    support::ServiceProcessOptions o;
    o.ServerName = server_name_;
    o.Etcd = etcd_;
    o.Mosquitto = broker_;
    o.SigningKey = jc.SigningKey;
    o.Dir = dir_ / "service";
    o.ConfigPatch = Value{{"App",
                           {{"Root", {{"UserName", "admin"}}},
                            {"JWTAuth", {{"Expired", jc.Expired}, {"RedisPrefix", jc.RedisPrefix}}},
                            {"API",
                             {{"type", "project"},
                              {"projectId", project_},
                              {"ak", "system-test-access-key"},
                              {"sk", "system-test-secret-key"}}}}}}
                        .dump();
    Adjust(o);
    service_ = std::make_unique<support::ServiceProcess>(o);
  }

  // Changes the service's options before it is made (its log level, a patch
  // of its configuration).
  virtual void Adjust(support::ServiceProcessOptions& o) { (void)o; }
  // The fake platform's file (written into dir_ when it is another).
  virtual std::string PlatformFile() { return FAKE_PLATFORM_FILE; }

  void TearDown() override {
    service_.reset();
    if (platform_) {
      EXPECT_EQ(platform_->Stop(), 0) << "the fake platform did not stop cleanly";
    }
    if (db_) db_->DropDB(project_);
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ec);
  }

  // A client of the broker of its own.
  std::unique_ptr<service::mq::MQ> Publisher(const std::string& client_id_prefix) const {
    service::mq::Config mc;
    mc.MQType = "MQTT";
    mc.MQTT.Host = broker_->host;
    mc.MQTT.Port = broker_->port;
    mc.MQTT.ClientIdPrefix = client_id_prefix;
    return service::mq::NewMQ(mc);
  }

  // A paced feed on publishers of its own: value i of `total` on publisher
  // i % publishers, due at i / rate s from its start.
  struct Feed {
    std::atomic<int> sent{0};
    std::atomic<int> publishing{0};
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> threads;
    void Join() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
    ~Feed() { Join(); }
  };
  using FeedValue = std::function<void(service::mq::MQ&, int)>;
  void StartFeed(Feed& feed, const std::string& name, int publishers, int rate, int total, FeedValue value) const {
    feed.publishing = publishers;
    feed.start = std::chrono::steady_clock::now();
    for (int t = 0; t < publishers; ++t) {
      feed.threads.emplace_back([this, &feed, name, publishers, rate, total, value, t] {
        const auto publisher = Publisher(server_name_ + "-" + name + "-" + std::to_string(t) + "-");
        for (int i = t; i < total; i += publishers) {
          std::this_thread::sleep_until(feed.start + std::chrono::microseconds(1'000'000LL * i / rate));
          value(*publisher, i);
          ++feed.sent;
        }
        --feed.publishing;
      });
    }
  }

  std::string Token(const std::string& user, const std::string& project) {
    return auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken();
  }
  std::string Token(const std::string& user) { return Token(user, project_); }
  std::unique_ptr<WsClient> Subscribe(const std::string& kind, const std::string& user, const std::string& query) {
    return std::make_unique<WsClient>(service_->HttpPort(), Target(kind, project_, Bearer(Token(user)), query));
  }
  void Publish(const std::vector<std::string>& topic, const std::string& payload) {
    publisher_->Publish(Background(), topic, payload);
  }
  // A subscription is registered some time after the connection opens, and
  // the registry is inside the process: the event is published again every
  // 300 ms while the client waits (bounded) for its frame.
  std::string PublishUntilFrame(WsClient& c, const std::vector<std::string>& topic, const std::string& payload) {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    std::thread repeat([&] {
      std::unique_lock lock(mu);
      do {
        Publish(topic, payload);
      } while (!cv.wait_for(lock, 300ms, [&] { return got; }));
    });
    std::string frame;
    try {
      frame = c.Frame();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no frame for " << topic.at(0) << ": " << e.what();
    }
    {
      std::lock_guard lock(mu);
      got = true;
    }
    cv.notify_all();
    repeat.join();
    return frame.empty() ? "null" : frame;
  }
  // The project's row of table, once it exists.
  std::optional<Value> Row(const std::string& table, const std::string& id) {
    try {
      Value row = Value::object();
      db_->FindByID(Background(), project_, table, Value(id), row);
      if (row.is_object() && !row.empty()) return row;
    } catch (const std::exception&) {
      // Not written yet (no table or no row).
    }
    return std::nullopt;
  }
  // A Redis string; "null" when there is none.
  std::string Stored(const std::string& key) {
    try {
      return redis_->Get(Background(), key);
    } catch (const std::exception&) {
      return "null";
    }
  }
  std::string Registered() {
    const auto etcd = tests::platform::EtcdClient(*etcd_);
    const auto found = etcd->GetPrefix(Background(), "/microservices/" + server_name_ + "/");
    return found.Kvs.empty() ? "" : found.Kvs[0].Value;
  }

  const support::ServerInfo* etcd_ = nullptr;
  const support::ServerInfo* broker_ = nullptr;
  std::string project_, server_name_;
  fs::path dir_;
  std::unique_ptr<service::redisdb::Client> redis_;
  std::unique_ptr<service::pkg::auth::Auther> auth_;
  std::unique_ptr<service::gormdb::Client> db_;
  std::unique_ptr<service::mq::MQ> publisher_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<support::ServiceProcess> service_;
};

// The kinds whose one event gives one frame, over the fake platform's seed
// of project p. "viewer" is no administrator (the fake platform says so) and
// may see record r1 of "meter" and every record of "T".
struct OneFrameKind {
  std::string kind, user, query;
  std::vector<std::string> topic;
  std::string payload, frame;
};

inline std::vector<OneFrameKind> OneFrameKinds(const std::string& p) {
  return {
      {"report", "viewer", "", {"report", p, "x"}, R"({"id":"r1"})", R"({"code":200,"data":{"id":"r1"}})"},
      {"systemvariable", "viewer", "", {"systemvariable", p, "v"}, R"({"name":"v","value":1})",
       R"({"code":200,"data":{"name":"v","value":1}})"},
      {"message", "admin", R"({"all":true})", {"message", p, "x"},
       R"({"id":"m1","messageType":"notice","user":[{"id":"admin","name":"Admin"}]})",
       R"({"code":200,"data":{"createTime":"","id":"m1","messageType":"notice","optType":"","data":null,
           "user":[{"id":"admin","name":"Admin"}]}})"},
      {"logs", "viewer", R"({"tableId":"T","id":"R","level":["info"]})", {"logs", p, "info", "T", "R"},
       R"({"message":"hello","time":"t1"})",
       R"({"code":200,"data":{"message":"hello","id":"R","tableId":"T","time":"t1","level":"info"}})"},
      {"computerecord", "admin", R"({"projectId":")" + p + R"("})", {"computerecord", p, "meter", "r1"},
       R"({"field":"fa","value":3})",
       R"({"code":200,"data":{"projectId":")" + p + R"(","tableId":"meter","tableDataId":"r1","field":"fa","value":3}})"},
      {"historycomputed", "viewer", R"([{"projectid":")" + p + R"(","requestid":"q1"}])", {"historycomputed", p, "q1"},
       R"({"progress":33.333})", R"({"code":200,"data":{"projectid":")" + p + R"(","requestid":"q1","progress":33.33}})"},
      {"data", "viewer", R"([{"tableId":"meter","id":"r1","allTag":true}])", {"data", p, "meter", "r1"},
       R"({"fields":{"b":7}})",
       R"({"code":200,"data":{"tableId":"meter","tableDataId":"r1","fields":{"b":7},"id":"r1","onlineType":""}})"},
      {"warning", "admin", "{}", {"warning", p, "meter", "r1"},
       R"({"table":{"id":"meter"},"tableData":{"id":"r1"},"level":"高","type":"A"})",
       R"({"code":200,"data":{"level":"高","table":{"id":"meter"},"tableData":{"id":"r1"},"tableDataId":"r1",
           "tableId":"meter","type":"A","uid":"r1"}})"},
  };
}

}  // namespace tests::system
