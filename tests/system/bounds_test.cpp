// What the process holds for outside input is bounded as a whole, the
// binary as an operator runs it: platform answers of 4 MB for one lookup in
// ten are kept as far as the local caches' byte bound goes, and the values
// waiting for their lookups under ten project names hold what one name's
// hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 4'000'000;  // within gRPC's default message size
constexpr int kRate = 32;                        // values a second, each of a new record name
constexpr auto kFeed = 25s;
constexpr double kHeldMiB = 300;  // above the resident memory before the feed
constexpr const char* kRecordRead = "/core.TableDataService/Get";
constexpr int kIntakeRate = 2000;  // values a second
constexpr auto kIntakeFeed = 20s;
constexpr int kPublishers = 8;  // a publish waits for its write: connections beside each other

class LargeAnswers : public System {
 protected:
  std::string Large() const { return project_ + "_large"; }
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 3;  // the records have no data point: a warning each, folded
  }
  // The records of the large project are read as 4 MB answers, the others' as small ones.
  std::string PlatformFile() override {
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (Value& service : file["services"]) {
      if (service["name"] != "core") continue;
      Value small{{"status", true}, {"code", 200}, {"result", {{"id", "r"}}}};
      Value large{{"status", true}, {"code", 200}, {"result", {{"id", "r"}, {"blob", std::string(kAnswerBytes, 'x')}}}};
      small["byProject"] = Value{{Large(), large}};
      service["replies"][kRecordRead] = small;
    }
    const fs::path path = dir_ / "platform.json";
    std::ofstream(path) << file.dump();
    return path.string();
  }
};

TEST_F(LargeAnswers, TheLocalCachesHoldWhatTheirBoundHolds) {
  service_->Start();
  const pid_t pid = service_->Pid();
  const std::string table = R"({"id":"t","schema":{},"device":{"tags":[{"id":"v","fixed":1}]}})";
  for (const std::string& p : {project_, Large()}) redis_->HMSet(Background(), p + ":table", {{"t", table}});
  const double before = ResidentMiB(pid);

  const int total = static_cast<int>(kRate * std::chrono::duration<double>(kFeed).count());
  const auto reads = [&] { return platform_->Calls(kRecordRead).size(); };
  double most = before;
  std::thread feed([&] {
    const auto publisher = Publisher(server_name_ + "-large-");
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      publisher->Publish(Background(), {"data", i % 10 == 0 ? Large() : project_, "t", "n" + std::to_string(i)},
                         R"({"fields":{"v":1}})");
    }
  });
  // Resident memory until every record was read, and a little after.
  const bool done = Eventually(
      [&] {
        most = std::max(most, ResidentMiB(pid));
        return reads() >= static_cast<std::size_t>(total);
      },
      kFeed + 120s);
  feed.join();
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, ResidentMiB(pid));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(done) << reads() << " of " << total << " records read";
  std::cout << "resident MiB: " << before << " before the feed, at most " << most << " with " << total / 10
            << " answers of " << kAnswerBytes << " bytes\n";
  EXPECT_LT(most, before + kHeldMiB) << "the local caches kept the large answers";
  EXPECT_EQ(service_->Stop(), 0) << service_->LogTail();
}

// The platform holds every record read: the "data" values of new records
// wait in the live lanes for their lookups, up to the lanes' budget.
class HeldIntake : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override { o.LogLevel = 3; }
  std::string PlatformFile() override {
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (Value& service : file["services"]) {
      if (service["name"] != "core") continue;
      service["replies"][kRecordRead] =
          Value{{"status", true}, {"code", 200}, {"result", Value::object()}, {"delayMs", 600000}};
    }
    const fs::path path = dir_ / "platform.json";
    std::ofstream(path) << file.dump();
    return path.string();
  }

  // kIntakeRate values a second of 4 KB for kIntakeFeed, spread over the
  // names (each a project); the most resident memory meanwhile.
  double Flood(const std::vector<std::string>& names) {
    const std::string table = R"({"id":"t","schema":{},"device":{"tags":[{"id":"v","fixed":1}]}})";
    for (const std::string& p : names) redis_->HMSet(Background(), p + ":table", {{"t", table}});
    const std::string payload = R"({"fields":{"v":")" + std::string(4000, 'x') + R"("}})";
    const int total = static_cast<int>(kIntakeRate * std::chrono::duration<double>(kIntakeFeed).count());
    Feed feed;
    StartFeed(feed, "intake", kPublishers, kIntakeRate, total, [&](service::mq::MQ& publisher, int i) {
      publisher.Publish(Background(), {"data", names[i % names.size()], "t", "r" + std::to_string(i % 8)}, payload);
    });
    double most = 0;
    while (feed.publishing > 0) {
      most = std::max(most, ResidentMiB(service_->Pid()));
      std::this_thread::sleep_for(200ms);
    }
    feed.Join();
    for (int i = 0; i < 10; ++i) {
      most = std::max(most, ResidentMiB(service_->Pid()));
      std::this_thread::sleep_for(200ms);
    }
    return most;
  }
};

// What a flood under ten project names holds is what one name's holds: the
// budget is the process's, not each name's.
TEST_F(HeldIntake, TenNamesHoldWhatOneNameHolds) {
  service_->Start();
  const double before = ResidentMiB(service_->Pid());
  const double one = Flood({project_ + "_one"});
  // The first flood's lookups end at their deadline, and the failure each
  // leaves answers the pieces behind it: they go.
  std::this_thread::sleep_for(30s);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(project_ + "_n" + std::to_string(i));
  const double ten = Flood(names);
  std::cout << "resident MiB: " << before << " before, at most " << one << " under one name, " << ten << " under ten\n";
  EXPECT_LT(ten, one + 100) << "ten names held more than one name's budget";
  // The values still waiting for the platform at the stop are counted as
  // not written: the status says so, and is not this test's subject.
  service_->Stop();
}

}  // namespace
