// Large values end to end, the binary as an operator runs it: a 16 MB "data"
// value reaches a local reader at the link's speed, and what 8 MB values
// take is bounded while a subscriber falls behind and given back once they
// are gone (resident memory read from /proc), without holding another
// project's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

// The process's resident memory in MiB (VmRSS).
double ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value of record r1 of "meter" whose data point "b" is a text of `bytes`
// bytes; its time is `mark`.
std::string LargeValue(std::size_t bytes, std::int64_t mark) {
  return R"({"time":)" + std::to_string(mark) + R"(,"fields":{"b":")" + std::string(bytes, 'x') + R"("}})";
}

// The resident memory's highest value while it runs.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const double now = ResidentMiB(pid);
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~PeakWatch() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

class LargeValues : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 3;  // the lookups of the other project's values are not the subject
  }
  std::vector<std::string> Topic() const { return {"data", project_, "meter", "r1"}; }
  static constexpr char kQuery[] = R"([{"tableId":"meter","id":"r1","allTag":true}])";
};

TEST_F(LargeValues, ASixteenMegabyteValueReachesALocalReaderInAboutASecond) {
  service_->Start();
  auto c = Subscribe("data", "admin", kQuery);
  ASSERT_EQ(Value::parse(PublishUntilFrame(*c, Topic(), R"({"fields":{"b":-1}})"))["data"]["fields"]["b"], -1);
  // A plain subscriber of the broker beside the service: the time the
  // broker takes to pass 16 MB on (about a second on this machine) is not
  // the push's.
  service::mq::Config mc;
  mc.MQType = "MQTT";
  mc.MQTT.Host = broker_->host;
  mc.MQTT.Port = broker_->port;
  mc.MQTT.ClientIdPrefix = server_name_ + "-plain-";
  std::mutex mu;
  std::map<std::int64_t, Clock::time_point> at_broker;  // by the value's time
  const auto plain = service::mq::NewMQ(mc);
  plain->ConsumeCloseShare(Background(), Topic(), 4,
                           [&](std::string_view, const std::vector<std::string>&, std::string_view payload) {
                             const auto now = Clock::now();
                             if (payload.rfind(R"({"time":)", 0) != 0) return;
                             std::lock_guard lock(mu);
                             at_broker[std::stoll(std::string(payload.substr(8, 20)))] = now;
                           });

  constexpr std::size_t kBytes = 16000000;  // the frame stays within the client's 16 MiB message bound
  std::chrono::milliseconds best = std::chrono::hours(1);
  std::string rounds;
  for (int round = 1; round <= 3; ++round) {  // a time of 0 is no time: stamped
    Publish(Topic(), LargeValue(kBytes, round));
    std::string text;
    do {  // a repeat of the first value may still come
      ASSERT_EQ(c->Read(text, 30s), WsClient::Got::kFrame);
    } while (text.size() < kBytes);
    const auto read = Clock::now();
    ASSERT_EQ(Value::parse(text)["data"]["time"], round);
    std::optional<Clock::time_point> passed;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      if (auto it = at_broker.find(round); it != at_broker.end()) passed = it->second;
      return passed.has_value();
    })) << "the plain subscriber never got the value";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(read - *passed);
    best = std::min(best, took);
    rounds += " " + std::to_string(took.count());
  }
  // The best of three, against the second asked with margin for a machine
  // busy with other work (0.67 s when it is not; before the socket options,
  // 18.9 s): the figures are in bench/README.md.
  EXPECT_LT(best, 3s) << "the reader had the whole frame this many ms after the broker's plain subscriber had "
                         "the message:" << rounds;
  std::cout << "16 MB value, ms after the broker's plain subscriber:" << rounds << "\n";
}

TEST_F(LargeValues, EightMegabyteValuesAreBoundedWhileTheyWaitAndGivenBackOnceGone) {
  service_->Start();
  const pid_t pid = service_->Pid();
  constexpr std::size_t kBytes = 8u << 20;
  constexpr int kValues = 40;
  // 40 values at 2 a second.
  auto stream = [&](std::int64_t first_mark) {
    for (int i = 0; i < kValues; ++i) {
      const auto at = Clock::now() + 500ms;
      Publish(Topic(), LargeValue(kBytes, first_mark + i));
      std::this_thread::sleep_until(at);
    }
  };

  // No subscriber: what the values took goes back.
  stream(0);
  std::this_thread::sleep_for(10s);
  const double alone = ResidentMiB(pid);
  EXPECT_LE(alone, 300) << "MiB resident 10 s after 40 values of 8 MB without a subscriber";

  // A subscriber that reads nothing, and a reader of another project that
  // gets a notice every half second.
  auto stuck = std::make_unique<WsClient>(service_->HttpPort(), Target("data", project_, Bearer(Token("admin")), kQuery),
                                          tests::ws::Headers{}, 4096);
  ASSERT_EQ(Value::parse(PublishUntilFrame(*stuck, Topic(), R"({"fields":{"b":-1}})"))["data"]["fields"]["b"], -1);
  const std::string other = project_ + "-other";
  WsClient notices(service_->HttpPort(),
                   Target("report", other,
                          Bearer(auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, other, "u")
                                     ->GetAccessToken())));
  ASSERT_EQ(Value::parse(PublishUntilFrame(notices, {"report", other, "x"}, R"({"id":"first"})"))["code"], 200);

  PeakWatch peak(pid);
  std::atomic<bool> streaming{true};
  std::thread values([&] {
    stream(1000);
    streaming = false;
  });
  std::int64_t worst_ms = 0;
  int notices_read = 0;
  while (streaming) {
    const std::int64_t sent = NowMs();
    Publish({"report", other, "x"}, R"({"id":")" + std::to_string(sent) + R"("})");
    std::string text;
    if (notices.Read(text, 10s) != WsClient::Got::kFrame) {
      ADD_FAILURE() << "the other project's reader got nothing";
      break;
    }
    const Value frame = Value::parse(text);
    const std::string id = frame["data"].value("id", "");
    if (id == "first") continue;
    worst_ms = std::max<std::int64_t>(worst_ms, NowMs() - std::stoll(id));
    ++notices_read;
    std::this_thread::sleep_for(500ms);
  }
  values.join();
  const double highest = peak.Stop();
  EXPECT_LE(highest, 600) << "MiB resident at the highest, 40 values of 8 MB to one subscriber";
  EXPECT_GT(notices_read, 10);
  EXPECT_LT(worst_ms, 2000) << "the other project's notices waited for the large values";

  stuck.reset();
  std::this_thread::sleep_for(10s);
  const double after = ResidentMiB(pid);
  EXPECT_LE(after, 200) << "MiB resident 10 s after the subscriber closed";
  std::cout << "resident MiB: " << alone << " without a subscriber, " << highest << " at the highest with one, "
            << after << " 10 s after it closed; the other project's notices at most " << worst_ms << " ms\n";
}

}  // namespace
