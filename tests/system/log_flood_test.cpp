// The log under clients and publishers that repeat what the service refuses:
// each line of theirs is written about once a second, with the count of the
// ones folded into it, however fast they come.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

// 5 clients or publishers of each kind for 4 s; at most 100 KB in 10 s per
// line, so 40 KB here.
constexpr int kSources = 5;
constexpr auto kFlood = 4s;
constexpr std::size_t kMaxBytes = 40 * 1024;

class LogFlood : public System {
 protected:
  std::unique_ptr<service::mq::MQ> Publisher(int i) {
    service::mq::Config mc;
    mc.MQType = "MQTT";
    mc.MQTT.Host = broker_->host;
    mc.MQTT.Port = broker_->port;
    mc.MQTT.ClientIdPrefix = server_name_ + "-flood-" + std::to_string(i) + "-";
    return service::mq::NewMQ(mc);
  }
};

TEST_F(LogFlood, EachRepeatedLineIsWrittenAboutOnceASecondWithItsCount) {
  service_->Start();
  const int port = service_->HttpPort();
  const std::string p = project_;
  const std::string token = Bearer(Token("admin"));
  std::vector<std::unique_ptr<WsClient>> lockers;
  for (int i = 0; i < kSources; ++i) {
    lockers.push_back(Subscribe("lock", "admin", R"({"docId":"flood","op":"query"})"));
    ASSERT_EQ(Next(*lockers.back())["data"]["docId"], "flood");
  }
  std::vector<std::unique_ptr<service::mq::MQ>> publishers;
  for (int i = 0; i < 2 * kSources; ++i) publishers.push_back(Publisher(i));
  const std::string unknown = R"({"type":"lock","data":{"docId":"flood","op":")" + std::string(100 * 1024, 'x') + R"("}})";

  // Connections that each end in a refusal, the lock sessions' unknown
  // commands, and the broker's malformed messages.
  const std::vector<std::function<void(int)>> floods = {
      [&](int) { WsClient(port, Target("data", p, "")).ClosedByServer(); },
      [&](int) { WsClient(port, Target("data", p + "-other", token, "[]")).ClosedByServer(); },
      [&](int) { WsClient(port, Target("data", p, token, "{not json")).ClosedByServer(); },
      [&](int) {
        WsClient c(port, Target("data", p, token));
        c.Send("{not json");
        c.ClosedByServer();
      },
      [&](int i) {
        lockers[i]->Send(unknown);
        lockers[i]->Frame();
      },
      [&](int i) { publishers[i]->Publish(Background(), {"data", p, "meter"}, R"({"fields":{"a":1}})"); },
      [&](int i) { publishers[kSources + i]->Publish(Background(), {"data", p, "meter", "r1"}, "{not json"); },
  };
  std::atomic<bool> flooding{true};
  std::vector<std::atomic<std::size_t>> sent(floods.size());
  std::vector<std::thread> threads;
  for (std::size_t f = 0; f < floods.size(); ++f) {
    for (int i = 0; i < kSources; ++i) {
      threads.emplace_back([&, f, i] {
        while (flooding) {
          try {
            floods[f](i);
            ++sent[f];
          } catch (const std::exception&) {
            // A refused connection may end before its client reads; go on.
          }
        }
      });
    }
  }
  std::this_thread::sleep_for(kFlood);
  flooding = false;
  for (std::thread& t : threads) t.join();
  // The held-back lines of the last second are written by the flusher.
  std::this_thread::sleep_for(2s);

  const std::string log = service_->Log();
  struct Line {
    std::string text;
    std::size_t at_least;  // repeats behind it: a flood is far faster than once a second
  };
  const std::vector<Line> lines = {
      {"websocket请求未包含token", 20},
      {"websocket请求的token不属于项目", 20},
      {"websocket请求参数解序列化失败", 20},
      {"解序列化发送过来的请求参数失败", 20},
      {"websocket接收消息失败，连接断开", 20},
      {"websocket请求参数不支持:", 20},
      {"解析topic失败，topic长度为3不等于4", 100},
      {"接收的数据解序列化失败", 100},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const LinesOf got = Lines(log, l.text);
    EXPECT_LE(got.bytes, kMaxBytes) << got.lines << " lines";
    // At least once a second while it lasted (a lock session's once a
    // second of its own).
    EXPECT_GE(got.lines, 3u);
    EXPECT_GE(got.count, l.at_least) << got.lines << " lines";
  }
  // A frame is logged by its first bytes and its length.
  EXPECT_NE(log.find("...(" + std::to_string(unknown.size()) + " bytes)"), std::string::npos);
  EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos);
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
  for (std::size_t f = 0; f < floods.size(); ++f) std::cout << "flood " << f << ": " << sent[f] << "\n";
}

}  // namespace
