// Subscribers whose clients are gone, the binary as an operator runs it: a
// session whose write failed drains nothing of its backlog. How long such a
// storm holds another project's reader, and the memory after it, is
// bench/run-push's "closing" scenario.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

class DeadSessions : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 5;  // a line for each write tried
  }
};

// Stalled "report" subscribers with a backlog of hundreds of frames each
// reset their connections: each session tries at most the frame in hand,
// and leaves with its queue; before, every frame of the backlog was a
// failed write and a line, on an I/O thread that served nothing else
// meanwhile.
TEST_F(DeadSessions, ASessionWhoseWriteFailedTriesNoneOfItsBacklog) {
  service_->Start();
  constexpr int kClients = 10;
  constexpr int kNotices = 3000;
  const std::string target = Target("report", project_, Bearer(Token("viewer")));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>(service_->HttpPort(), target, tests::ws::Headers{}, 4096));
    PublishUntilFrame(*clients.back(), {"report", project_, "x"}, R"({"id":"first"})");
  }
  const std::string pad(8000, 'x');  // 24 MB for each, past what the kernel takes of a connection
  for (int i = 0; i < kNotices; ++i) {
    if (i % 100 == 0) std::this_thread::sleep_for(50ms);
    Publish({"report", project_, "x"}, R"({"id":"n)" + std::to_string(i) + R"(","pad":")" + pad + R"("})");
  }
  std::this_thread::sleep_for(2s);  // offered to every queue; each layer full, the rest waits there
  clients.clear();                   // unread bytes: each socket is reset

  constexpr char kLeft[] = "的请求的发送消息协程退出";
  const bool left = Eventually([&] { return Lines(service_->Log(), kLeft).lines >= kClients; }, 60s);
  const std::string log = service_->Log();
  ASSERT_TRUE(left) << Lines(log, kLeft).lines << " of " << kClients << " sessions left";
  const LinesOf failed = Lines(log, "发送Websocket数据消息失败");
  std::cout << failed.count << " failed writes, " << Lines(log, "发送Websocket数据消息成功").count
            << " written, for " << kClients << " sessions\n";
  EXPECT_LE(failed.count, static_cast<std::size_t>(kClients))
      << "dead sessions tried their backlogs: " << failed.count << " failed writes for " << kClients
      << " sessions";
}

}  // namespace
