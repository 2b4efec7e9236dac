// A quiet project beside many flooding projects, the binary as an operator
// runs it: 2000 values a second of new record names, spread over 20 or 50
// projects whose record reads take the platform 0.2 to 2 s each, fill the
// live lanes' threads with slow lookups and keep every flooder's lanes
// full. The quiet project's values each need a lane thread too (a field
// with no data point is looked up anew each time, and the lookup itself is
// quick), and each reaches its "data" subscriber within a second of the
// broker's own subscriber getting it: the lanes' next free thread goes to
// it, not to the flooders in turn, from the flood's first moment, when no
// flooder's lookup has ended yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecordRead = "/core.TableDataService/Get";
constexpr int kRate = 2000;     // values a second of all flooders, each of a new record name
constexpr int kPublishers = 8;  // a publish waits for its write: connections beside each other
constexpr auto kFlood = 20s;
constexpr auto kQuietEvery = 250ms;
constexpr int kSlowestMs = 2000;  // the flooders' record reads, spread from the fastest to the slowest
constexpr int kFastestMs = 200;
constexpr auto kBehindTheBroker = 1s;  // a quiet value's frame, after the broker's subscriber got it
constexpr auto kAllArrive = 30s;       // after the flood, for a value still missing

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

class Flooders : public System, public ::testing::WithParamInterface<int> {
 protected:
  std::string Flooder(int i) const { return project_ + "_f" + std::to_string(i); }
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 3;  // lookups without a data point: a warning each, folded
    // What the flooders still wait for at the end is dropped: no need to wait for it.
    Value patch = Value::parse(o.ConfigPatch);
    patch["StopGrace"] = 1;
    o.ConfigPatch = patch.dump();
  }
  // Each flooder's record reads held for its own time; the quiet project's answered at once.
  std::string PlatformFile() override {
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const int n = GetParam();
    for (Value& service : file["services"]) {
      if (service["name"] != "core") continue;
      Value read{{"status", true}, {"code", 200}, {"result", Value::object()}};
      Value by_project = Value::object();
      for (int i = 0; i < n; ++i) {
        by_project[Flooder(i)] = read;
        by_project[Flooder(i)]["delayMs"] = kFastestMs + (kSlowestMs - kFastestMs) * i / std::max(n - 1, 1);
      }
      read["byProject"] = by_project;
      service["replies"][kRecordRead] = read;
    }
    const fs::path path = dir_ / "platform.json";
    std::ofstream(path) << file.dump();
    return path.string();
  }
};

// When each quiet value k arrived, at the broker's subscriber and at the websocket's.
struct Arrivals {
  std::mutex mu;
  std::map<int, Clock::time_point> broker, frame;
};

TEST_P(Flooders, AQuietProjectsValuesKeepPaceWithTheBroker) {
  const int n = GetParam();
  service_->Start();
  const std::string table = R"({"id":"t","schema":{},"device":{"tags":[{"id":"v","fixed":1}]}})";
  for (int i = 0; i < n; ++i) redis_->HMSet(Background(), Flooder(i) + ":table", {{"t", table}});

  // "c" is no data point of the quiet record: each value is looked up on a lane.
  const auto quiet = [](int k) { return R"({"fields":{"c":)" + std::to_string(k) + "}}"; };
  const std::vector<std::string> topic{"data", project_, "meter", "r1"};
  auto client = Subscribe("data", "viewer", R"([{"tableId":"meter","id":"r1","allTag":true}])");
  ASSERT_EQ(Value::parse(PublishUntilFrame(*client, topic, quiet(0)))["data"]["fields"]["c"], 0);

  Arrivals at;
  const auto listener = Publisher(server_name_ + "-broker-");
  listener->ConsumeCloseShare(Background(), topic, 4,
                              [&](std::string_view, const std::vector<std::string>&, std::string_view payload) {
                                Value v = Value::parse(payload, nullptr, false);
                                if (!v.is_object() || !v["fields"].is_object()) return;
                                if (!v["fields"]["c"].is_number_integer()) return;
                                std::lock_guard lock(at.mu);
                                at.broker.try_emplace(v["fields"]["c"].get<int>(), Clock::now());
                              });
  // A read that times out closes the connection: one read, up to the end, for each frame.
  const int quiet_values = static_cast<int>(kFlood / kQuietEvery);
  const auto reading_until = Clock::now() + kFlood + kAllArrive;
  std::thread reader([&] {
    std::string text;
    for (int got = 0; got < quiet_values;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reading_until - Clock::now());
      if (left <= 0ms || client->Read(text, left) != WsClient::Got::kFrame) return;
      Value f = Value::parse(text, nullptr, false);
      if (!f.is_object() || !f["data"].is_object() || !f["data"]["fields"].is_object() ||
          !f["data"]["fields"]["c"].is_number_integer()) {
        continue;
      }
      const int k = f["data"]["fields"]["c"].get<int>();
      std::lock_guard lock(at.mu);
      if (k > 0 && at.frame.try_emplace(k, Clock::now()).second) ++got;
    }
  });

  // Value i of the flood on publisher i % kPublishers, due at i / kRate s,
  // for flooder i % n; the quiet project's value k due at k * kQuietEvery.
  Feed flood;
  const int total = static_cast<int>(kRate * std::chrono::duration<double>(kFlood).count());
  StartFeed(flood, "flood", kPublishers, kRate, total, [&](service::mq::MQ& publisher, int i) {
    publisher.Publish(Background(), {"data", Flooder(i % n), "t", "n" + std::to_string(i)}, R"({"fields":{"v":1}})");
  });
  const auto start = flood.start;
  for (int k = 1; k <= quiet_values; ++k) {
    std::this_thread::sleep_until(start + k * kQuietEvery);
    Publish(topic, quiet(k));
  }
  flood.Join();
  const std::size_t reads_then = platform_->Calls(kRecordRead).size();
  reader.join();

  std::lock_guard lock(at.mu);
  int missing = 0;
  std::string late;  // "value k at s: ms behind", for each one late
  Clock::duration worst{};
  for (int k = 1; k <= quiet_values; ++k) {
    const auto b = at.broker.find(k);
    ASSERT_NE(b, at.broker.end()) << "the broker's subscriber never got quiet value " << k;
    const auto f = at.frame.find(k);
    if (f == at.frame.end()) {
      ++missing;
      continue;
    }
    worst = std::max(worst, f->second - b->second);
    if (f->second - b->second > kBehindTheBroker) {
      late += " " + std::to_string(k) + " at " + std::to_string(Ms(b->second - start).count()) + " ms: " +
              std::to_string(Ms(f->second - b->second).count()) + " ms behind;";
    }
  }
  std::cout << n << " flooders, " << flood.sent << " of their values sent, " << reads_then
            << " of their records read by the flood's end: the quiet project's " << quiet_values << " values, "
            << quiet_values - missing << " arrived, the slowest " << Ms(worst).count() << " ms behind the broker\n";
  EXPECT_EQ(missing, 0) << "quiet values that never reached their subscriber";
  EXPECT_EQ(late, "") << "quiet values more than " << Ms(kBehindTheBroker).count() << " ms behind the broker";
  // The reads show the flooders held the lanes: far fewer than their values.
  EXPECT_LT(reads_then, static_cast<std::size_t>(total) / 2) << "the platform kept pace with the flood";
}

INSTANTIATE_TEST_SUITE_P(Many, Flooders, ::testing::Values(20, 50),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
