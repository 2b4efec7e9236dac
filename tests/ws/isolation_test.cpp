// One subscriber that falls behind costs nobody else anything: the real
// server, mosquitto and Redis, real websocket clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/app/api/websocket_service.h"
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
