// Large values end to end, the binary as an operator runs it: 16 MB "data"
// values reach a local reader whole, a large value's frame is held once
// however many subscribers wait for it, and what 8 MB values take is
// bounded while a subscriber falls behind and given back once they are gone
// (resident memory read from /proc), while another project's reader gets
// every event; a storm of stalled subscribers that close on their own gives
// its memory back, 50 distinct selections of a 16 MB value share one
// encoding of it, and 16 MB values of every kind that carries large ones are
// held once as "data" values are. How long they take is bench/run-push's
// "large" scenario. Escaped text is held within the queues' bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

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

TEST_F(LargeValues, SixteenMegabyteValuesReachALocalReaderWhole) {
  service_->Start();
  auto c = Subscribe("data", "admin", kQuery);
  ASSERT_EQ(Value::parse(PublishUntilFrame(*c, Topic(), R"({"fields":{"b":-1}})"))["data"]["fields"]["b"], -1);
  constexpr std::size_t kBytes = 16000000;  // the frame stays within the client's 16 MiB message bound
  for (int round = 1; round <= 3; ++round) {  // a time of 0 is no time: stamped
    Publish(Topic(), LargeValue(kBytes, round));
    std::string text;
    do {  // a repeat of the first value may still come
      ASSERT_EQ(c->Read(text, 60s), WsClient::Got::kFrame) << "value " << round << " did not arrive";
    } while (text.size() < kBytes);
    const Value frame = Value::parse(text);
    ASSERT_EQ(frame["data"]["time"], round);
    EXPECT_EQ(frame["data"]["fields"]["b"], std::string(kBytes, 'x')) << "value " << round << " not whole";
  }
}

// The frame of a large value is one text written to every subscriber: 20
// subscribers that read nothing hold its bytes once, not 20 times.
TEST_F(LargeValues, ALargeValueIsHeldOnceForManySubscribersThatDoNotRead) {
  service_->Start();
  const pid_t pid = service_->Pid();
  constexpr int kSubscribers = 20;
  constexpr std::size_t kBytes = 8u << 20;
  std::vector<std::unique_ptr<WsClient>> stuck;
  for (int i = 0; i < kSubscribers; ++i) {
    stuck.push_back(std::make_unique<WsClient>(service_->HttpPort(),
                                               Target("data", project_, Bearer(Token("admin")), kQuery),
                                               tests::ws::Headers{}, 4096));
    ASSERT_EQ(Value::parse(PublishUntilFrame(*stuck.back(), Topic(), R"({"fields":{"b":-1}})"))["data"]["fields"]["b"],
              -1);
  }
  std::this_thread::sleep_for(2s);  // what the small values took is settled
  const double before = ResidentMiB(pid);
  PeakWatch peak(pid);
  for (int i = 0; i < 3; ++i) {
    Publish(Topic(), LargeValue(kBytes, i + 1));
    std::this_thread::sleep_for(1s);
  }
  const double highest = peak.Stop();
  // Each value: its message, its decoded event and its one frame, the last
  // waiting for every subscriber; a copy per subscriber is 160 MiB a value.
  EXPECT_LE(highest - before, 80) << "MiB taken by 3 values of 8 MiB to " << kSubscribers
                                  << " subscribers that read nothing (from " << before << " to " << highest << ")";
  std::cout << "resident MiB: " << before << " before, " << highest << " at the highest\n";
}

// 50 subscribers of one record, each selecting the large field and a small
// one of its own: 50 distinct frames around one encoding of the large value,
// held once; every reader gets its own frame whole, and none is cut.
TEST_F(LargeValues, DistinctSelectionsShareOneEncodingOfALargeValue) {
  service_->Start();
  const pid_t pid = service_->Pid();
  constexpr int kReaders = 50;
  constexpr std::size_t kBytes = 16000000;
  auto value = [](std::int64_t mark, const std::string& big) {
    std::string v = R"({"time":)" + std::to_string(mark) + R"(,"fields":{"b":")" + big + "\"";
    for (int i = 0; i < kReaders; ++i) v += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
    return v + "}}";
  };
  std::vector<std::unique_ptr<WsClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    const std::string f = "f" + std::to_string(i);
    readers.push_back(Subscribe("data", "admin",
                                R"([{"tableId":"meter","id":"r1","tagId":"b"},{"tableId":"meter","id":"r1","tagId":")" +
                                    f + R"("}])"));
    ASSERT_EQ(Value::parse(PublishUntilFrame(*readers.back(), Topic(), value(0, "s")))["data"]["fields"][f], i);
  }
  std::this_thread::sleep_for(2s);  // what the small values took is settled
  const double before = ResidentMiB(pid);
  PeakWatch peak(pid);
  const std::string big(kBytes, 'x');
  const std::string b_member = R"("b":")";
  for (int round = 1; round <= 2; ++round) {
    Publish(Topic(), value(round, big));
    const auto sent = Clock::now();
    // The readers in turn: the last one's frame waits for the 49 before it
    // and must be taken within the service's write bound (30 s), so the
    // large text is compared in place and only the rest is parsed (parsing
    // every 16 MB frame took 20 s a value at load 14, and readers were cut).
    for (int i = 0; i < kReaders; ++i) {
      std::string text;
      do {  // repeats of the small value may still come
        ASSERT_EQ(readers[i]->Read(text, 60s), WsClient::Got::kFrame)
            << "reader " << i << " got no value " << round << (readers[i]->ClosedByServer() ? ": cut" : "");
      } while (text.size() < kBytes);
      const std::size_t at = text.find(b_member);
      ASSERT_NE(at, std::string::npos) << "reader " << i << ": value " << round << " has no \"b\"";
      const std::size_t from = at + b_member.size();
      EXPECT_TRUE(text.compare(from, big.size(), big) == 0 && text[from + big.size()] == '"')
          << "reader " << i << ": value " << round << " not whole";
      text.erase(from, big.size());
      const Value frame = Value::parse(text);
      const Value& fields = frame["data"]["fields"];
      EXPECT_EQ(frame["data"]["time"], round) << i;
      EXPECT_EQ(fields.size(), 2u) << i;
      EXPECT_EQ(fields["f" + std::to_string(i)], i);
      EXPECT_EQ(fields["b"], "") << i;
    }
    std::cout << "value " << round << ": " << kReaders << " readers read in "
              << std::chrono::duration<double>(Clock::now() - sent).count() << " s\n";
  }
  const double highest = peak.Stop();
  // The value's message, its event and its one encoding; a frame printed
  // per selection is 760 MiB more.
  EXPECT_LE(highest - before, 200) << "MiB taken by a 16 MB value to " << kReaders
                                   << " distinct selections (from " << before << " to " << highest << ")";
  std::cout << "resident MiB: " << before << " before, " << highest << " at the highest\n";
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
  WsClient notices(service_->HttpPort(), Target("report", other, Bearer(Token("u", other))));
  ASSERT_EQ(Value::parse(PublishUntilFrame(notices, {"report", other, "x"}, R"({"id":"first"})"))["code"], 200);

  PeakWatch peak(pid);
  std::atomic<bool> streaming{true};
  std::thread values([&] {
    stream(1000);
    streaming = false;
  });
  int notices_sent = 0;
  int notices_read = 0;
  while (streaming) {
    const std::string sent = std::to_string(++notices_sent);
    Publish({"report", other, "x"}, R"({"id":")" + sent + R"("})");
    std::string id = "first";
    std::string text;
    while (id == "first") {  // repeats of the first may still come
      if (notices.Read(text, 30s) != WsClient::Got::kFrame) break;
      id = Value::parse(text)["data"].value("id", "");
    }
    if (id != sent) {
      ADD_FAILURE() << "the other project's reader got " << (id == "first" ? "nothing" : id) << " for notice " << sent;
      break;
    }
    ++notices_read;
    std::this_thread::sleep_for(500ms);
  }
  values.join();
  const double highest = peak.Stop();
  EXPECT_LE(highest, 600) << "MiB resident at the highest, 40 values of 8 MB to one subscriber";
  EXPECT_GT(notices_read, 10);
  EXPECT_EQ(notices_read, notices_sent) << "the other project's reader lost notices";

  stuck.reset();
  std::this_thread::sleep_for(10s);
  const double after = ResidentMiB(pid);
  EXPECT_LE(after, 200) << "MiB resident 10 s after the subscriber closed";
  std::cout << "resident MiB: " << alone << " without a subscriber, " << highest << " at the highest with one, "
            << after << " 10 s after it closed\n";
}

// A storm of "report" subscribers that stop reading, then close their own
// sockets before the service would cut them: what their sessions took goes
// back to the system as it does after a cut.
TEST_F(LargeValues, AStormOfSubscribersThatCloseOnTheirOwnGivesItsMemoryBack) {
  service_->Start();
  const pid_t pid = service_->Pid();
  constexpr int kClients = 2000;
  constexpr int kNotices = 4000;
  std::this_thread::sleep_for(2s);
  const double base = ResidentMiB(pid);

  const std::string target = Target("report", project_, Bearer(Token("viewer")));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>(service_->HttpPort(), target, tests::ws::Headers{}, 4096));
  }
  {  // every subscription registered: each has a frame of the first notice
    std::atomic<bool> all{false};
    std::thread repeat([&] {
      while (!all) {
        Publish({"report", project_, "x"}, R"({"id":"first"})");
        std::this_thread::sleep_for(300ms);
      }
    });
    for (auto& c : clients) {
      std::string text;
      if (c->Read(text, 60s) != WsClient::Got::kFrame) {
        ADD_FAILURE() << "a subscriber got no first frame";
        break;
      }
    }
    all = true;
    repeat.join();
  }

  const std::string pad(1000, 'x');
  for (int i = 0; i < kNotices; ++i) {
    if (i % 100 == 0) std::this_thread::sleep_for(100ms);  // 1000 a second
    Publish({"report", project_, "x"}, R"({"id":"n)" + std::to_string(i) + R"(","pad":")" + pad + R"("})");
  }
  std::this_thread::sleep_for(2s);  // offered to every queue
  const double highest = ResidentMiB(pid);
  clients.clear();

  double now = 0;
  const bool back = Eventually(
      [&] {
        now = ResidentMiB(pid);
        return now <= base + 100;
      },
      30s);
  EXPECT_TRUE(back) << "MiB resident 30 s after " << kClients << " subscribers closed on their own: " << now
                    << " (" << base << " before them, " << highest << " with them)";
  std::cout << "resident MiB: " << base << " before, " << highest << " with the stalled subscribers, " << now
            << " after they closed\n";
}

// "report" values of 1.05 MiB to a subscriber that never reads, as fast as
// the queues fill: what the process holds above the start stays within 1.5
// times what its hand-off, queue and overflow may weigh (MQ.HandOffBytes,
// Delivery.QueueBytes and OverflowBytes: 8, 16 and 64 MiB) whatever the
// text's escaping makes of it: plain text, U+2028 (three bytes, escaped as
// six), invalid bytes (one, read as U+FFFD: three in the decoded value and
// three in the frame) and '<' (one, six). The hand-off is kept small and
// counted: on a loaded machine the slower texts back up there too. Before
// frames were weighed at their encoded size, a byte of '<' held 7.4 bytes
// against the one it weighed; before the decoded value was weighed at what
// invalid bytes grow to, those held 1.9-2.2 times the bounds.
class EscapedText : public LargeValues {
 protected:
  static constexpr int kHandOffMiB = 8;
  void Adjust(support::ServiceProcessOptions& o) override {
    LargeValues::Adjust(o);
    o.ConfigPatch = R"({"App":{"MQ":{"HandOffBytes":)" + std::to_string(kHandOffMiB << 20) + "}}}";
  }
};

TEST_F(EscapedText, IsHeldWithinTheBounds) {
  service_->Start();
  const pid_t pid = service_->Pid();
  constexpr double kBounds = kHandOffMiB + 16 + 64;
  constexpr std::size_t kBytes = 1100000;
  struct Case {
    const char* name;
    std::string unit;
  };
  const Case cases[] = {{"plain", "x"}, {"U+2028", "\xe2\x80\xa8"}, {"invalid bytes", "\xff"}, {"'<'", "<"}};
  const std::string target = Target("report", project_, Bearer(Token("viewer")));
  int mark = 0;
  std::this_thread::sleep_for(2s);
  const double start = ResidentMiB(pid);
  for (const Case& c : cases) {
    std::string text;
    while (text.size() < kBytes) text += c.unit;
    auto stuck = std::make_unique<WsClient>(service_->HttpPort(), target, tests::ws::Headers{}, 4096);
    ASSERT_EQ(Value::parse(PublishUntilFrame(*stuck, {"report", project_, "x"}, R"({"id":"r0"})"))["code"], 200);
    double before = 0;
    Eventually(  // the last case's memory given back
        [&] {
          before = ResidentMiB(pid);
          return before <= start + 16;
        },
        30s);
    PeakWatch peak(pid);
    const auto began = Clock::now();
    // 30 values a second for 5 s: past the bounds within the give-up.
    for (int i = 0; i < 150; ++i) {
      const auto at = Clock::now() + 33ms;
      // The id is what the frame carries of a report.
      Publish({"report", project_, "x"}, R"({"id":")" + text + "m" + std::to_string(++mark) + R"("})");
      std::this_thread::sleep_until(at);
    }
    const double published = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(1s);
    const double growth = peak.Stop() - before;
    EXPECT_LE(growth / kBounds, 1.5) << c.name << ": MiB held above the start " << growth << " against bounds of "
                                     << kBounds;
    std::cout << c.name << ": resident MiB " << before << " before, +" << growth << " at the highest ("
              << growth / kBounds << " x the bounds; published in " << published << " s)\n";
    stuck.reset();
  }
}

// 16 MB values of a kind to one reader and 10 subscribers that read nothing:
// the MiB the process holds at the highest above what it held before. Each
// kind's frame is one text for every subscriber, as "data"'s is.
struct LargeKind {
  std::string kind, user, query;
  std::vector<std::string> topic;
  std::string small;                                  // a value that opens the subscription
  std::function<std::string(std::size_t, int)> large;  // a value of that many bytes, its mark
};

class LargeKinds : public LargeValues {
 protected:
  double HeldAtTheHighest(const LargeKind& k) {
    service_->Start();
    const pid_t pid = service_->Pid();
    const std::string target = Target(k.kind, project_, Bearer(Token(k.user)), k.query);
    WsClient reader(service_->HttpPort(), target);
    EXPECT_EQ(Value::parse(PublishUntilFrame(reader, k.topic, k.small))["code"], 200);
    std::vector<std::unique_ptr<WsClient>> stuck;
    for (int i = 0; i < 10; ++i) {
      stuck.push_back(std::make_unique<WsClient>(service_->HttpPort(), target, tests::ws::Headers{}, 4096));
      EXPECT_EQ(Value::parse(PublishUntilFrame(*stuck.back(), k.topic, k.small))["code"], 200);
    }
    std::this_thread::sleep_for(2s);  // what the small values took is settled
    const double before = ResidentMiB(pid);
    PeakWatch peak(pid);
    constexpr std::size_t kBytes = 16000000;
    for (int round = 1; round <= 3; ++round) {
      Publish(k.topic, k.large(kBytes, round));
      std::string text;
      do {  // repeats of the small value may still come
        if (reader.Read(text, 60s) != WsClient::Got::kFrame) {
          ADD_FAILURE() << k.kind << " value " << round << " did not arrive";
          return -1;
        }
      } while (text.size() < kBytes);
    }
    std::this_thread::sleep_for(1s);
    const double highest = peak.Stop();
    std::cout << k.kind << ": resident MiB " << before << " before, " << highest << " at the highest\n";
    return highest - before;
  }
  // Frames of a copy per subscriber hold 160 MiB a value more.
  static constexpr double kHeld = 200;
};

// A text of n bytes whose last bytes are the mark (a kind that keeps no
// number of it still tells its values apart).
std::string Marked(std::size_t n, int mark) {
  const std::string tail = "m" + std::to_string(mark);
  return std::string(n - tail.size(), 'x') + tail;
}

// The kind's row: its subscription, topic and values.
LargeKind KindRow(const std::string& kind, const std::string& p, const std::string& query,
                  const std::vector<std::string>& topic) {
  const std::vector<LargeKind> kinds = {
      {"data", "viewer", query, topic, R"({"fields":{"b":-1}})",
       [](std::size_t n, int mark) { return LargeValue(n, mark); }},
      {"logs", "viewer", R"({"tableId":"T","id":"R","level":["info"]})", {"logs", p, "info", "T", "R"},
       R"({"message":"hello","time":"t0"})",
       [](std::size_t n, int mark) {
         return R"({"message":")" + std::string(n, 'x') + R"(","time":"t)" + std::to_string(mark) + R"("})";
       }},
      {"tabledata", "admin", R"([{"tableId":"meter","all":true}])", {"tabledata", p, "meter", "r1"},
       R"({"n":0})", [](std::size_t n, int mark) { return R"({"n":)" + std::to_string(mark) + R"(,"t":")" + std::string(n, 'x') + R"("})"; }},
      {"report", "viewer", "", {"report", p, "x"}, R"({"id":"r0"})",
       [](std::size_t n, int mark) { return R"({"id":")" + Marked(n, mark) + R"("})"; }},
      {"warning", "admin", "{}", {"warning", p, "meter", "r1"},
       R"({"table":{"id":"meter"},"tableData":{"id":"r1"},"level":"高","type":"A"})",
       [](std::size_t n, int mark) {
         return R"({"table":{"id":"meter"},"tableData":{"id":"r1"},"level":"高","type":"A","n":)" +
                std::to_string(mark) + R"(,"t":")" + std::string(n, 'x') + R"("})";
       }},
      {"message", "admin", R"({"all":true})", {"message", p, "x"},
       R"({"id":"m0","messageType":"notice","user":[{"id":"admin","name":"Admin"}]})",
       [](std::size_t n, int mark) {
         return R"({"id":"m)" + std::to_string(mark) + R"(","messageType":"notice","user":[{"id":"admin","name":"Admin"}],"data":{"t":")" +
                std::string(n, 'x') + R"("}})";
       }},
  };
  for (const LargeKind& k : kinds) {
    if (k.kind == kind) return k;
  }
  throw std::invalid_argument("no row of " + kind);
}

#define HELD_ONCE(Test, kind)                                                                \
  TEST_F(LargeKinds, Test) {                                                                 \
    const double held = HeldAtTheHighest(KindRow(kind, project_, kQuery, Topic()));          \
    EXPECT_LE(held, kHeld) << "MiB held above the start by 3 \"" kind "\" values of 16 MB to " \
                              "11 subscribers";                                              \
  }
HELD_ONCE(DataHoldsALargeValueOnceForEverySubscriber, "data")
HELD_ONCE(LogsHoldALargeLineOnceForEverySubscriber, "logs")
HELD_ONCE(TabledataHoldsALargeChangeOnceForEverySubscriber, "tabledata")
HELD_ONCE(ReportHoldsALargeReportOnceForEverySubscriber, "report")
HELD_ONCE(WarningHoldsALargeWarningOnceForEverySubscriber, "warning")
HELD_ONCE(MessageHoldsALargeMessageOnceForEverySubscriber, "message")

}  // namespace
