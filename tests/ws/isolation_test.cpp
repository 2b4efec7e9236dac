// One subscriber that falls behind costs nobody else anything: the real
// server, mosquitto and Redis, real websocket clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "service/json/value.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
using namespace tests::ws;
using namespace std::chrono_literals;

// A client that never reads, in project A, flooded far past what its queue
// and the socket buffers hold; a reader in project B gets its event within
// seconds all the same (before, every fan-out to the full queue held
// a handler task for 3 s, and B's event waited behind them).
TEST(IsolationTest, AStuckSubscriberOfOneProjectDoesNotDelayAReaderOfAnother) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;
  options.WriteTimeout = 60s;  // the stuck client stays for the whole test
  Service s("isolation-stuck", options);
  const std::string a = Unique("stuck-a");
  const std::string b = Unique("reader-b");
  WsClient stuck(s.Port(), Target("report", a, Bearer(s.Token(a, "u"))), {}, 4096);
  WsClient reader(s.Port(), Target("report", b, Bearer(s.Token(b, "u"))));
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), a, 1));
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), b, 1));

  const std::string padding(2048, 'x');
  for (int i = 0; i < 8000; ++i) s.Publish({"report", a, "x"}, R"({"id":")" + padding + R"("})");
  s.Publish({"report", b, "x"}, R"({"id":"for-b"})");
  std::string text;
  // B's event is handled after A's flood (one hand-off): a bound of seconds,
  // far below the minutes the stuck queue used to cost.
  ASSERT_EQ(reader.Read(text, kWait), WsClient::Got::kFrame) << "B's event waited behind A's stuck subscriber";
  EXPECT_EQ(text, R"({"code":200,"data":{"id":"for-b"}})");
  EXPECT_EQ(Registry(s, "report")->Count(a), 1u) << "the stuck client is cut by its write bound, not sooner";
}

// A reader far slower than a burst: one frame every 10 ms through a small
// receive buffer, so the last of 1000 frames waits seconds in its queue,
// well past the give-up. The burst is below the kind's capacity (2500):
// every frame entered the queue, and every one is delivered.
TEST(IsolationTest, ASlowReaderGetsAWholeBurstBelowItsQueuesCapacity) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;
  options.WriteTimeout = 60s;  // each write waits for the slow reader
  Service s("isolation-slow", options);
  const std::string project = Unique("slow");
  WsClient slow(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))), {}, 4096);
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 1));

  constexpr int kBurst = 1000;
  const std::string padding(4096, 'x');
  for (int i = 0; i < kBurst; ++i) {
    s.Publish({"report", project, "x"}, R"({"id":")" + std::to_string(i) + padding + R"("})");
  }
  std::vector<bool> got(kBurst, false);
  int frames = 0;
  std::string text;
  while (frames < kBurst) {
    ASSERT_EQ(slow.Read(text, kWait), WsClient::Got::kFrame) << "the burst stopped after " << frames << " frames";
    const std::string id = service::json::Value::parse(text)["data"]["id"].get<std::string>();
    const int i = std::stoi(id.substr(0, id.size() - padding.size()));
    ASSERT_TRUE(i >= 0 && i < kBurst && !got[i]) << "an unexpected or repeated frame: " << i;
    got[i] = true;
    ++frames;
    std::this_thread::sleep_for(10ms);  // the reader's pace is what is tested
  }
  EXPECT_EQ(Registry(s, "report")->Count(project), 1u) << "the slow reader was cut";
  EXPECT_TRUE(slow.Silent(300ms)) << "more frames than were published";  // closes the client
}

// A client that reads, but far slower than its events come: each write makes
// progress, so the write bound never fires; its frames expire and it keeps
// falling behind, and it is cut for that.
TEST(IsolationTest, AReaderThatOnlyTricklesIsCut) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;
  options.WriteTimeout = 60s;
  options.Delivery.GiveUp = 200ms;
  options.Delivery.BehindLimit = 1s;
  Service s("isolation-trickle", options);
  const std::string project = Unique("trickle");
  auto slow = std::make_unique<WsClient>(s.Port(), Target("report", project, Bearer(s.Token(project, "u"))),
                                         Headers{}, 4096);
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 1));

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string text;
    while (!stop && slow->Read(text, 1s) != WsClient::Got::kClosed) std::this_thread::sleep_for(20ms);
  });
  const std::string event = R"({"id":")" + std::string(2048, 'x') + R"("})";
  bool cut = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 200; ++i) s.Publish({"report", project, "x"}, event);
    cut = Registry(s, "report")->Count(project) == 0;
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(cut) << "a reader that keeps falling behind kept its subscription";
}

}  // namespace
