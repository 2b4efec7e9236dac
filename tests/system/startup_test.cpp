// A second instance of the service (the same name, so the same share group
// of the broker's shared subscriptions) that fails to start beside a first
// one that serves: it ends with status 2 and the first misses none of a
// steady stream of values published meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

// How the second instance fails: on its HTTP port (the first one's), or on
// its registration (a record etcd refuses: larger than a request may be).
struct FailedStart {
  const char* name;
  std::function<void(support::ServiceProcessOptions&, int first_port)> adjust;
};

class SecondInstance : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override { first_ = o; }
  support::ServiceProcessOptions first_;
};

TEST_F(SecondInstance, ThatFailsToStartTakesNoShareOfTheQueue) {
  service_->Start();
  const std::vector<std::string> topic = {"data", project_, "meter", "r1"};
  auto c = Subscribe("data", "admin", R"([{"tableId":"meter","id":"r1","allTag":true}])");
  ASSERT_EQ(Value::parse(PublishUntilFrame(*c, topic, R"({"fields":{"b":-1}})"))["data"]["fields"]["b"], -1);

  // The values, one a millisecond, and the last one (-2) once the second
  // instance's starts are over.
  std::atomic<bool> done{false};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !done; ++i) {
      Publish(topic, R"({"fields":{"b":)" + std::to_string(i) + "}}");
      published = i + 1;
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    Publish(topic, R"({"fields":{"b":-2}})");
  });
  std::set<int> got;
  std::string failure;
  std::thread reader([&] {
    try {
      for (;;) {
        const int b = c->ReadJSON()["data"]["fields"]["b"].get<int>();
        if (b == -2) return;
        if (b >= 0) got.insert(b);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });

  const std::vector<FailedStart> cases = {
      {"its port taken", [](support::ServiceProcessOptions& o, int port) { o.HttpPort = port; }},
      {"its registration refused",
       [](support::ServiceProcessOptions& o, int) {
         Value patch = Value::parse(o.ConfigPatch);
         patch["App"]["Server"]["Metadata"] = Value{{"pad", std::string(2 << 20, 'x')}};
         o.ConfigPatch = patch.dump();
       }},
  };
  std::this_thread::sleep_for(200ms);
  std::vector<std::pair<int, int>> during;  // the values published during each case's starts
  for (const FailedStart& f : cases) {
    during.emplace_back(published.load(), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
      support::ServiceProcessOptions o = first_;
      o.Dir = dir_ / ("second-" + std::to_string(&f - cases.data()) + "-" + std::to_string(attempt));
      f.adjust(o, service_->HttpPort());
      support::ServiceProcess second(o);
      second.Spawn();
      const std::optional<int> code = second.WaitExit(60s);
      ASSERT_TRUE(code.has_value()) << f.name << ": the second instance still runs\n" << second.LogTail();
      EXPECT_EQ(*code, 2) << f.name << "\n" << second.LogTail();
      EXPECT_NE(second.Log().find("启动server服务失败"), std::string::npos) << f.name << "\n" << second.LogTail();
    }
    during.back().second = published.load();
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  publisher.join();
  reader.join();
  EXPECT_EQ(failure, "");
  std::vector<int> missing;
  for (int i = 0; i < published; ++i) {
    if (got.count(i) == 0) missing.push_back(i);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [from, to] = during[i];
    const auto n = std::count_if(missing.begin(), missing.end(), [&](int v) { return v >= from && v < to; });
    EXPECT_EQ(n, 0) << cases[i].name << ": missing " << n << " of the " << to - from
                    << " values published during three failed starts";
  }
  EXPECT_EQ(missing.size(), 0u) << "of " << published << " values, the first of the missing: "
                                << (missing.empty() ? -1 : missing.front());
  EXPECT_EQ(service_->Stop(), 0) << service_->LogTail();
}

}  // namespace
