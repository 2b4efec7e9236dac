// The log under clients and publishers that repeat what the service refuses:
// each line of theirs is written about once a second, with the count of the
// ones folded into it, however fast they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Publishers whose texts are long or whose writes are refused, each at its
// own rate for kFlood: each source's lines stay within kMaxBytes, and so do
// those written in the same time after, while what came drains. A folded
// line keeps the first of its second, so sources that reach the same line
// (a record refused on "data", whatever its table) flood in rounds of their
// own: the slow ones first, then the fast ones.
TEST_F(LogFlood, LongNamesAndRefusedWritesWriteLittle) {
  service_->Start();
  const std::string p = project_;
  // A table the platform knows and the database does not.
  redis_->HSet(Background(), p + ":table",
               {{"ghost", R"({"id":"ghost","name":"ghost","schema":{"properties":{"online":{"type":"boolean"}}}})"}});
  redis_->HSet(Background(), p + ":ghost", {{"g1", R"({"id":"g1","online":false})"}});
  const std::string data_name = "floodname-data-" + std::string(60000, 'n');
  const std::string table_name = "floodname-table-" + std::string(60000, 'n');
  // Its first report is saved; each later one is refused as a duplicate.
  Publish({"apipermission", p, "x"}, R"({"id":"flood-dup","url":"/core/x"})");
  std::this_thread::sleep_for(1s);

  struct Flood {
    std::string what;
    std::vector<std::string> parts;  // a line of this source holds one of them
    int per_second;
    std::function<void(service::mq::MQ&)> publish;
  };
  const std::vector<std::vector<Flood>> rounds = {
      {
          {"long record names on data", {"floodname-data-"}, 10,
           [&](service::mq::MQ& mq) {
             mq.Publish(Background(), {"data", p, "meter", data_name},
                        R"({"onlineType":"online","fields":{"a":1,"online":true}})");
           }},
          {"long record names on tabledata", {"floodname-table-"}, 10,
           [&](service::mq::MQ& mq) {
             mq.Publish(Background(), {"tabledata", p, "meter", table_name},
                        R"({"connectTime":1700000000000,"timeoutTime":60,"id":"x","tableId":"meter"})");
           }},
      },
      {
          {"refused API permission reports", {"api越权调用记录保存失败", "api_permission"}, 2000,
           [&](service::mq::MQ& mq) {
             mq.Publish(Background(), {"apipermission", p, "x"}, R"({"id":"flood-dup","url":"/core/x"})");
           }},
          {"online changes of a table the database lacks", {"ghost"}, 2000,
           [&](service::mq::MQ& mq) {
             mq.Publish(Background(), {"data", p, "ghost", "g1"}, R"({"onlineType":"online","fields":{"online":true}})");
           }},
      },
  };
  std::vector<std::unique_ptr<service::mq::MQ>> publishers;
  for (int i = 0; i < 2; ++i) publishers.push_back(Publisher(100 + i));
  for (const std::vector<Flood>& floods : rounds) {
    const std::size_t began = service_->Log().size();
    std::atomic<bool> flooding{true};
    std::vector<std::thread> threads;
    for (std::size_t f = 0; f < floods.size(); ++f) {
      threads.emplace_back([&, f] {
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; flooding; ++n) {
          // Paced to the flood's rate, in steps of a hundredth of a second.
          const auto due = start + std::chrono::microseconds(n * 1000000 / floods[f].per_second);
          if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
          try {
            floods[f].publish(*publishers[f]);
          } catch (const std::exception&) {
          }
        }
      });
    }
    std::this_thread::sleep_for(kFlood);
    flooding = false;
    for (std::thread& t : threads) t.join();
    const std::size_t ended = service_->Log().size();
    // What came drains meanwhile; the held-back lines are written by the
    // flusher before the next round begins.
    std::this_thread::sleep_for(kFlood + 1s);
    const std::string log = service_->Log();
    // The log only grows while the service runs.
    const std::string during_log = log.substr(began, ended - began);
    const std::string after = log.substr(ended);
    for (const Flood& f : floods) {
      SCOPED_TRACE(f.what);
      LinesOf during, behind;
      for (const std::string& part : f.parts) {
        const LinesOf d = Lines(during_log, part);
        const LinesOf b = Lines(after, part);
        during.lines += d.lines;
        during.bytes += d.bytes;
        behind.lines += b.lines;
        behind.bytes += b.bytes;
      }
      std::cout << f.what << ": " << during.lines << " lines, " << during.bytes << " bytes; after: " << behind.lines
                << " lines, " << behind.bytes << " bytes\n";
      EXPECT_GT(during.lines + behind.lines, 0u) << "the flood wrote no line: it tests nothing";
      EXPECT_LE(during.bytes, kMaxBytes) << during.lines << " lines";
      EXPECT_LE(behind.bytes, kMaxBytes) << behind.lines << " lines after the flood";
    }
  }
  EXPECT_EQ(service_->Log().find(std::string(1000, 'n')), std::string::npos) << "a long name was logged whole";
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
}

}  // namespace
