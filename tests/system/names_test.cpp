// One project's flood of new record names, the binary as an operator runs
// it: another project's report, data, tabledata and warning readers get
// their events while the flood goes on, and what the new names took is
// given back once their cache entries have expired (resident memory read
// from /proc). The platform takes a few milliseconds a record, so the
// flooding project's lookups fall behind it and wait in its call lanes: the
// other project's events are followed until those are done. How late and
// how much: bench/run-push's "names" scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 2000;              // values a second, each of a new record name
constexpr int kPublishers = 8;           // a publish waits for its write: connections beside each other
constexpr auto kFlood = 30s;
constexpr auto kPlatformRecordMs = 5;    // a record's read on the platform
constexpr auto kPromptly = 5s;           // an event of the other project, from its publishing
constexpr double kGivenBackMiB = 50;     // above the resident memory before the flood
constexpr auto kGiveBackWithin = 180s;   // entries live 60 s; the flood's lookups end well before this

class Names : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 3;  // the flood's records have no data point of their own: a warning each, folded
  }
  // The sample's replies, with a record's read taking its time.
  std::string PlatformFile() override {
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (Value& service : file["services"]) {
      if (service["name"] != "core") continue;
      service["replies"]["/core.TableDataService/Get"] =
          Value{{"status", true}, {"code", 200}, {"result", Value::object()}, {"delayMs", kPlatformRecordMs}};
    }
    const fs::path path = dir_ / "platform.json";
    std::ofstream(path) << file.dump();
    return path.string();
  }
};

// One event of each kind of the other project, told apart by `k`.
struct Probe {
  std::string kind;
  std::unique_ptr<WsClient> client;
  std::function<std::pair<std::vector<std::string>, std::string>(int k)> event;
  std::function<bool(const Value& frame, int k)> is;
};

TEST_F(Names, AnotherProjectsEventsArriveDuringAFloodOfNewRecordNamesAndTheirMemoryComesBack) {
  service_->Start();
  const pid_t pid = service_->Pid();
  const std::string& p = project_;
  const std::string flood_project = p + "-names";
  // The flood's table is known; each record is new, read from the platform.
  redis_->HMSet(Background(), flood_project + ":table",
                {{"t", R"({"id":"t","schema":{},"device":{"tags":[{"id":"v","fixed":1}]}})"}});

  std::vector<Probe> probes;
  probes.push_back({"report", Subscribe("report", "viewer", ""),
                    [p](int k) {
                      return std::pair{std::vector<std::string>{"report", p, "x"},
                                       R"({"id":"probe-)" + std::to_string(k) + R"("})"};
                    },
                    [](const Value& f, int k) { return f["data"]["id"] == "probe-" + std::to_string(k); }});
  probes.push_back({"data", Subscribe("data", "viewer", R"([{"tableId":"meter","id":"r1","allTag":true}])"),
                    [p](int k) {
                      return std::pair{std::vector<std::string>{"data", p, "meter", "r1"},
                                       R"({"fields":{"a":)" + std::to_string(k) + "}}"};
                    },
                    [](const Value& f, int k) { return f["data"]["fields"]["a"] == k; }});
  probes.push_back({"tabledata", Subscribe("tabledata", "admin", R"([{"tableId":"meter","all":true}])"),
                    [p](int k) {
                      return std::pair{std::vector<std::string>{"data", p, "meter", "r1"},
                                       R"({"fields":{"a":)" + std::to_string(k) + "}}"};
                    },
                    [](const Value& f, int k) { return f["data"].value("fa", Value()) == k; }});
  probes.push_back({"warning", Subscribe("warning", "admin", "{}"),
                    [p](int k) {
                      return std::pair{std::vector<std::string>{"warning", p, "meter", "r1"},
                                       R"({"table":{"id":"meter"},"tableData":{"id":"r1"},"level":"高","type":"P)" +
                                           std::to_string(k) + R"("})"};
                    },
                    [](const Value& f, int k) { return f["data"]["type"] == "P" + std::to_string(k); }});
  // Each subscribed, its cache entries warm: "data" and "tabledata" share one event.
  for (Probe& probe : probes) {
    SCOPED_TRACE(probe.kind);
    const auto [topic, payload] = probe.event(0);
    ASSERT_TRUE(probe.is(Value::parse(PublishUntilFrame(*probe.client, topic, payload)), 0));
  }
  // Repeats of the warm-up may still come: the probes pass over them.
  const double before = ResidentMiB(pid);

  Feed flood;
  const int total = static_cast<int>(kRate * std::chrono::duration<double>(kFlood).count());
  StartFeed(flood, "flood", kPublishers, kRate, total, [&](service::mq::MQ& publisher, int i) {
    publisher.Publish(Background(), {"data", flood_project, "t", "n" + std::to_string(i)}, R"({"fields":{"v":1}})");
  });
  const auto start = flood.start;
  // The flooding project's lookups run behind it: each new record read once.
  const auto reads = [&] {
    const std::string out = platform_->Output();
    std::size_t n = 0;
    for (auto at = out.find("/core.TableDataService/Get"); at != std::string::npos;
         at = out.find("/core.TableDataService/Get", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto done = [&] { return flood.publishing.load() == 0 && reads() >= static_cast<std::size_t>(total); };

  // Until the flood and its lookups are done, an event of each kind every
  // second, each awaited at most kPromptly.
  int rounds = 0;
  int during_flood = 0;
  Clock::duration worst{};
  std::string late;
  for (int k = 1; late.empty() && !done() && Clock::now() < start + kFlood + kGiveBackWithin; ++k) {
    if (flood.publishing.load() == kPublishers) ++during_flood;
    const auto round_start = Clock::now();
    for (Probe& probe : probes) {
      if (probe.kind == "tabledata") continue;  // the "data" event's
      const auto [topic, payload] = probe.event(k);
      Publish(topic, payload);
    }
    for (Probe& probe : probes) {
      std::string text;
      bool got = false;
      while (!got && probe.client->Read(text, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::max(round_start + kPromptly - Clock::now(), Clock::duration{}))) ==
                         WsClient::Got::kFrame) {
        got = probe.is(Value::parse(text), k);
      }
      if (!got) {
        late += " " + probe.kind;
        continue;
      }
      worst = std::max(worst, Clock::now() - round_start);
    }
    ++rounds;
    std::this_thread::sleep_until(round_start + 1s);
  }
  const int flooded_then = flood.sent;
  const std::size_t read_then = reads();
  flood.Join();
  ASSERT_TRUE(late.empty()) << "the other project's readers of" << late << " got nothing within "
                            << std::chrono::duration_cast<std::chrono::seconds>(kPromptly).count() << " s of event "
                            << rounds << ", " << flooded_then << " values of new names sent, " << read_then
                            << " of their records read";
  EXPECT_GE(during_flood, 5) << "events of the other project during the flood";
  ASSERT_TRUE(Eventually(done, kGiveBackWithin)) << reads() << " of the flood's " << total << " records read";
  const double held = ResidentMiB(pid);

  // Their entries expire 60 s after, and what they took goes back.
  double now = held;
  const bool back = Eventually(
      [&] {
        now = ResidentMiB(pid);
        return now <= before + kGivenBackMiB;
      },
      kGiveBackWithin);
  EXPECT_TRUE(back) << "resident MiB " << now << " after the flood, " << before << " before it (" << held
                    << " once its lookups were done)";
  std::cout << "resident MiB: " << before << " before the flood, " << held << " once its lookups were done, " << now
            << " at the end; the other project's slowest event of " << rounds << " rounds "
            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms\n";
}

}  // namespace
