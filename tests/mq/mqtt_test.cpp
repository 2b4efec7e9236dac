// The MQTT adapter against a real mosquitto on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/mq/mqtt.h"
#include "service/mq/unhandled.h"
#include "tests/mq/inbox.h"
#include "tests/support/log_lines.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;
namespace mq = service::mq;
using service::context::Background;
using namespace std::chrono_literals;

using tests::mq::Inbox;
using tests::mq::kWait;
using tests::mq::Message;
using tests::mq::Unique;

// Every field left unset keeps the default of mq::MQTT, so a test changes just the setting it is
// about. The prefix makes client ids begin with "mq-test_", which the defaults test checks.
mq::MQTT Section(const support::ServerInfo& server) {
  mq::MQTT cfg;
  cfg.Host = server.host;
  cfg.Port = server.port;
  cfg.ClientIdPrefix = "mq-test";
  return cfg;
}

// Two subscriptions with different split limits feed one inbox under separate names. The wait ends
// when both sets are complete, so the checks after it need no further waiting.
TEST(MQTTTest, HandlerGetsTheTopicSplitIntoAtMostSplitNParts) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  auto client = mq::NewMQTTClient(Section(server));
  Inbox inbox;
  // The "data" root is a fixed name that other publishers on the shared broker may use too. The
  // unique project part is what tells this test's messages from theirs.
  const std::string project = Unique("p");
  const std::string root = Unique("split0");
  client->Consume(Background(), {"data", "#"}, 4, inbox.Handler("data"));
  client->Consume(Background(), {root, "#"}, 0, inbox.Handler("zero"));

  // The length is given because the text holds a zero byte: a plain const char* constructor would
  // stop after "v". The ten bytes are v, the zero, 0xff and the seven characters of the JSON.
  const std::string binary("v\0\xff{\"a\":1}", 10);
  client->Publish(Background(), {"data", project, "t1", "r1", "f1"}, binary);
  client->Publish(Background(), {"data", project}, "short");
  client->Publish(Background(), {"data", project, "t2", "x/y"}, "record id with a slash");
  client->Publish(Background(), {root, "x"}, "");

  ASSERT_TRUE(inbox.WaitUntil([&](const auto& m) {
    std::size_t ours = 0;
    if (m.count("data")) {
      // The size is tested before parts[1] is read, since a topic of a single level has no second
      // part.
      for (const Message& msg : m.at("data")) ours += msg.parts.size() > 1 && msg.parts[1] == project;
    }
    return ours == 3 && m.count("zero") && m.at("zero").size() == 1;
  })) << "messages did not arrive";

  // Without Order the two may be handled in either order.
  std::map<std::string, Message> ours;
  for (const Message& msg : inbox.Of("data")) {
    if (msg.parts.size() > 1 && msg.parts[1] == project) ours[msg.topic] = msg;
  }
  const std::string five = "data/" + project + "/t1/r1/f1";
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(ours.count(five), 1u);
  // With a limit of 4 the last part keeps the rest uncut: data/<project>/t1/r1/f1 has five levels,
  // and the fourth and fifth stay together as "r1/f1".
  EXPECT_EQ(ours[five].parts, (std::vector<std::string>{"data", project, "t1", "r1/f1"}));
  EXPECT_EQ(ours[five].payload, binary) << "payload bytes arrive unchanged";
  EXPECT_EQ(ours["data/" + project].parts, (std::vector<std::string>{"data", project}));
  EXPECT_EQ(ours["data/" + project + "/t2/x/y"].parts, (std::vector<std::string>{"data", project, "t2", "x/y"}))
      << "a record id with a slash arrives as it was published";
  const std::vector<Message> zero = inbox.Of("zero");
  EXPECT_EQ(zero[0].topic, root + "/x");
  EXPECT_TRUE(zero[0].parts.empty()) << "splitN 0 gives no parts";
}

// Two clients of one group subscribe to the same two filters, once through Consume and once
// through ConsumeCloseShare. The first pair must divide the messages between them; the second pair
// must each get the full set although sharing is enabled in the configuration.
TEST(MQTTTest, SharedSubscriptionSplitsMessagesAndPlainOneGivesEachEvery) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  mq::MQTT cfg = Section(server);
  cfg.EnableSubShare = true;
  // Both clients are built from this one configuration, so they name the same group. The unique
  // name keeps members left from another run out of it.
  cfg.ServerName = Unique("group");
  auto a = mq::NewMQTTClient(cfg);
  auto b = mq::NewMQTTClient(cfg);
  EXPECT_NE(a->ClientID(), b->ClientID()) << "each construction makes a new client id";

  Inbox inbox;
  const std::string shared = Unique("shared");
  const std::string plain = Unique("plain");
  a->Consume(Background(), {shared, "#"}, 3, inbox.Handler("a-shared"));
  b->Consume(Background(), {shared, "#"}, 3, inbox.Handler("b-shared"));
  a->ConsumeCloseShare(Background(), {plain, "#"}, 3, inbox.Handler("a-plain"));
  b->ConsumeCloseShare(Background(), {plain, "#"}, 3, inbox.Handler("b-plain"));

  // Twenty messages go to each root, forty in all. The shared ones must add up to 20 over both
  // clients, while the plain ones must come to 20 at each client.
  constexpr std::size_t kCount = 20;
  for (std::size_t i = 0; i < kCount; ++i) {
    a->Publish(Background(), {shared, "p", std::to_string(i)}, "s");
    a->Publish(Background(), {plain, "p", std::to_string(i)}, "p");
  }
  ASSERT_TRUE(inbox.WaitUntil([&](const auto& m) {
    auto n = [&](const char* k) { return m.count(k) ? m.at(k).size() : 0; };
    // The comparison is "at least", so that a surplus ends the wait and is then reported by the
    // exact counts below instead of as a timeout.
    return n("a-shared") + n("b-shared") >= kCount && n("a-plain") >= kCount && n("b-plain") >= kCount;
  })) << "messages did not arrive";

  const auto a_shared = inbox.Of("a-shared");
  const auto b_shared = inbox.Of("b-shared");
  EXPECT_EQ(a_shared.size() + b_shared.size(), kCount) << "a shared message reaches one member only";
  EXPECT_FALSE(a_shared.empty());
  EXPECT_FALSE(b_shared.empty());
  EXPECT_EQ(inbox.Of("a-plain").size(), kCount);
  EXPECT_EQ(inbox.Of("b-plain").size(), kCount);
  const Message& first = a_shared.front();
  // rfind with position 0 matches only at the start, which makes it a prefix test. A group prefix
  // left on the topic would fail here.
  EXPECT_EQ(first.topic.rfind(shared + "/p/", 0), 0u) << "the handler sees the publication's topic: " << first.topic;
  ASSERT_EQ(first.parts.size(), 3u);
  EXPECT_EQ(first.parts[0], shared);
}

// A separate program takes the publication, so the bytes on the wire are judged by something other
// than the adapter's own receiving side. The second half checks that topics which would change
// meaning are refused with std::invalid_argument.
TEST(MQTTTest, PublicationReachesAnotherClientAndUnsafePartsAreRefused) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  const std::string sub = support::FindProgram("mosquitto_sub");
  if (sub.empty()) VESPRIN_SKIP_OR_FAIL("mosquitto_sub is not installed");
  auto client = mq::NewMQTTClient(Section(server));
  const std::string project = Unique("p");
  const std::string topic = "tabledata/" + project + "/t1/r1";

  const std::filesystem::path out = std::filesystem::temp_directory_path() / (Unique("mosquitto_sub") + ".log");
  support::SpawnOptions options;
  // With -C 1 the program exits after its first message, and with -v it prints the topic before
  // the payload. That gives the process exit to wait for and the single line compared below.
  options.argv = {sub, "-h", server.host, "-p", std::to_string(server.port), "-t", topic, "-C", "1", "-v"};
  options.log = out;
  support::Process process = support::Process::Spawn(options);
  // The other client's subscription cannot be awaited from here: publish
  // until it has taken one message and exited.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!process.Exited() && std::chrono::steady_clock::now() < deadline) {
    client->Publish(Background(), {"tabledata", project, "t1", "r1"}, R"({"f":1})");
    // The wait paces the loop: a publication goes out about every 100 ms until the subscriber
    // exits or the deadline passes. Repeats do no harm, as the subscriber prints one message only.
    process.WaitExit(100ms);
  }
  ASSERT_TRUE(process.Exited()) << "mosquitto_sub got nothing";
  EXPECT_EQ(process.Reap(), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The text has already been copied into the stream, so the file can go before the comparison and
  // is removed even when that fails.
  std::filesystem::remove(out);
  EXPECT_EQ(text.str(), topic + " {\"f\":1}\n");

  // A slash in a middle part would add a level and shift the parts after it; "+" and "#" are
  // wildcards, which a publication's topic may not hold. The explicit length 3 keeps the zero byte
  // inside the last string.
  for (const std::string& bad : {std::string("x/y"), std::string("+"), std::string("#"), std::string("r\0x", 3)}) {
    EXPECT_THROW(client->Publish(Background(), {"tabledata", bad, "t1", "r1"}, "{}"), std::invalid_argument) << bad;
  }
  // The last part may hold a level separator, never a wildcard.
  for (const std::string& bad : {std::string("+"), std::string("a#"), std::string("r\0x", 3)}) {
    EXPECT_THROW(client->Publish(Background(), {"tabledata", project, "t1", bad}, "{}"), std::invalid_argument) << bad;
  }
}

TEST(MQTTTest, UnSubscriptionEndsDeliveryOfThatFilterOnly) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  mq::MQTT cfg = Section(server);
  // The sentinel below proves something only if handlers run in arrival order across topics.
  // Without Order, "kept" could be handled while an earlier message of "gone" was still waiting.
  cfg.Order = true;
  auto client = mq::NewMQTTClient(cfg);
  Inbox inbox;
  const std::string gone = Unique("gone");
  const std::string kept = Unique("kept");
  client->Consume(Background(), {gone, "#"}, 2, inbox.Handler("gone"));
  client->Consume(Background(), {kept, "#"}, 2, inbox.Handler("kept"));
  client->Publish(Background(), {gone, "1"}, "before");
  ASSERT_TRUE(inbox.WaitCount("gone", 1));

  // The filter is named by the same parts as in Consume. The other subscription must go on
  // working, which the sentinel shows as well.
  client->UnSubscription(Background(), {gone, "#"});
  client->Publish(Background(), {gone, "2"}, "after");
  client->Publish(Background(), {kept, "1"}, "sentinel");
  // In arrival order: once the later sentinel is handled, the earlier one would have been too.
  ASSERT_TRUE(inbox.WaitCount("kept", 1));
  EXPECT_EQ(inbox.Of("gone").size(), 1u) << "a message arrived after UnSubscription";
}

TEST(MQTTTest, NewMQSelectsTheAdapterInAnyCaseAndAppliesDefaults) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  for (const std::string type : {"MQTT", "mqtt", "Mqtt"}) {
    mq::Config cfg;
    cfg.MQType = type;
    cfg.MQTT = Section(server);
    // Zero stands for "not set" in these three fields; the checks below expect it to be replaced
    // by 60, 20 and 4.
    cfg.MQTT.KeepAlive = 0;
    cfg.MQTT.ConnectTimeout = 0;
    cfg.MQTT.ProtocolVersion = 0;
    std::unique_ptr<mq::MQ> queue = mq::NewMQ(cfg);
    // The cast shows which adapter the factory chose and gives access to Config and ClientID. The
    // pointer is borrowed: queue stays the owner.
    auto* client = dynamic_cast<mq::MQTTClient*>(queue.get());
    ASSERT_NE(client, nullptr) << type;
    EXPECT_EQ(client->Config().KeepAlive, 60u);
    EXPECT_EQ(client->Config().ConnectTimeout, 20u);
    EXPECT_EQ(client->Config().ProtocolVersion, 4u);
    EXPECT_EQ(client->ClientID().rfind("mq-test_", 0), 0u);
    // The prefix and its underscore are 8 characters and the generated part is 24, so the whole id
    // has 32.
    EXPECT_EQ(client->ClientID().size(), std::string("mq-test_").size() + 24);
  }
}

// A listener that takes one MQTT connection, keeps what its CONNECT asked for
// and accepts it: the protocol the adapter asks for, as the broker sees it.
class ConnectCatcher {
 public:
  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back. The socket already listens before the thread starts, so a client that connects early
  // waits in the backlog and is not refused.
  ConnectCatcher() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket wakes an accept that no client has reached, so the join can
  // return. If a client did connect, Serve reads until that client leaves, so the client should be
  // destroyed before the catcher.
  ~ConnectCatcher() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  // The protocol name and level of the CONNECT, once it came.
  std::future<std::pair<std::string, int>> Asked() { return asked_.get_future(); }

 private:
  // Handles a single connection and then returns. Anything that is not a well-formed CONNECT skips
  // to the close without setting the promise, and the test sees that as a wait that runs out.
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    // The receive timeout bounds each read, so a client that connects and stays silent cannot hold
    // the thread, and with it the destructor's join, for ever.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto byte = [&](unsigned char& b) { return recv(c, &b, 1, MSG_WAITALL) == 1; };
    unsigned char b = 0;
    std::size_t remaining = 0;
    bool ok = byte(b) && b == 0x10;  // CONNECT
    // The remaining length comes in groups of seven bits, lowest first, with the top bit set while
    // more follow. Bytes 0x90 0x01 give 16 + (1 << 7) = 144. The shift limit stops after four
    // bytes, the most the protocol allows.
    for (int shift = 0; ok && shift < 28; shift += 7) {
      ok = byte(b);
      remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    std::string body(remaining, '\0');
    // Three bytes is the least that can hold the two-byte name length and the level. MSG_WAITALL
    // keeps reading when the body arrives in several pieces.
    ok = ok && remaining >= 3 && recv(c, body.data(), remaining, MSG_WAITALL) == static_cast<ssize_t>(remaining);
    if (ok) {
      // The name length is two bytes, high byte first; the casts keep a byte above 0x7f from
      // turning negative. For "MQTT" the length is 4, the name is body[2] to body[5] and the level
      // is body[6].
      const std::size_t name_len = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      // The level byte lies just past the name, so the body must be longer than 2 + name_len. A
      // false length in the packet ends here and is not read beyond the buffer.
      if (2 + name_len < body.size()) {
        asked_.set_value({body.substr(2, name_len), static_cast<unsigned char>(body[2 + name_len])});
        static constexpr unsigned char kConnack[] = {0x20, 0x02, 0x00, 0x00};
        // MSG_NOSIGNAL turns a write to a client that has already gone into an error return;
        // otherwise SIGPIPE would end the whole test process.
        send(c, kConnack, sizeof kConnack, MSG_NOSIGNAL);
        // Whatever the client sends further is read and thrown away. The connection stays open
        // meanwhile, so the client does not see a loss. A close by the client, an error or the
        // receive timeout ends the loop.
        while (recv(c, &b, 1, 0) == 1) {
        }  // until the client leaves
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Started in the constructor's body, when all members exist, and joined in the destructor's
  // body, before any is destroyed. Serve can therefore use fd_ and asked_ for as long as it runs.
  std::thread thread_;
  // A promise gives out its future once, so Asked can be called a single time for each catcher.
  std::promise<std::pair<std::string, int>> asked_;
};

// Each version is tried twice: against the catcher, which shows what the CONNECT asks for, and
// against the real broker, which shows that a message gets through with it.
TEST(MQTTTest, ProtocolVersionsAreAskedForAndClientIdsConnect) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  struct Case {
    std::uint64_t version;
    std::string prefix;
    std::string name;  // what the CONNECT asks for
    int level;
  };
  // 3.1 needs a client id; 5 is not applied and stays 3.1.1. The client
  // library cannot send the bridge bit, so 131 and 132 ask for their own level.
  const std::vector<Case> cases = {{3, "mq-test", "MQIsdp", 3}, {4, "", "MQTT", 4},
                                   {5, "", "MQTT", 4},          {131, "mq-test", "MQIsdp", 3},
                                   {132, "", "MQTT", 4},        {200, "", "MQTT", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    mq::MQTT cfg = Section(server);
    cfg.ProtocolVersion = c.version;
    cfg.ClientIdPrefix = c.prefix;
    {
      // Declared before the client so that it is destroyed after it: the client's disconnect ends
      // the read loop that the catcher's destructor waits for.
      ConnectCatcher catcher;
      mq::MQTT to_catcher = cfg;
      to_catcher.Host = "127.0.0.1";
      to_catcher.Port = catcher.Port();
      auto asked = catcher.Asked();
      auto client = mq::NewMQTTClient(to_catcher);
      ASSERT_EQ(asked.wait_for(kWait), std::future_status::ready) << "no CONNECT arrived";
      EXPECT_EQ(asked.get(), std::make_pair(c.name, c.level));
    }
    auto client = mq::NewMQTTClient(cfg);
    Inbox inbox;
    const std::string root = Unique("version");
    client->Consume(Background(), {root}, -1, inbox.Handler());
    client->Publish(Background(), {root}, "v");
    EXPECT_TRUE(inbox.WaitCount("", 1)) << "the broker did not take this version";
    // An empty prefix leaves the client id empty instead of making one from the random part alone,
    // so both sides are empty together.
    EXPECT_EQ(client->ClientID().empty(), c.prefix.empty());
  }
}

// Needs no broker: the port is free, so loopback refuses the connection at once. The exact text is
// compared, so rewording the adapter's error would fail this test. An exception of another type is
// not caught here and also fails it.
TEST(MQTTTest, ConnectionFailureAtConstructionIsThrown) {
  mq::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = support::FreePort();
  cfg.ConnectTimeout = 5;
  try {
    mq::NewMQTTClient(cfg);
    ADD_FAILURE() << "connected to a port nobody listens on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

// Subscribes again on every connection, like the websocket service, and logs
// the events it sees.
class Resubscriber : public mq::Callback {
 public:
  // Only root is copied. The inbox, log, mutex and condition variable are references and must stay
  // alive for as long as the client can still call back.
  Resubscriber(std::string root, Inbox& inbox, std::vector<std::string>& log, std::mutex& mutex,
               std::condition_variable& cv)
      : root_(std::move(root)), inbox_(inbox), log_(log), mutex_(mutex), cv_(cv) {}
  void Connect(mq::MQ& queue) override {
    // The first connection's Connect can run after the test has stopped the
    // broker; its subscription is made again at the next Connect.
    try {
      queue.Consume(Background(), {root_, "#"}, 2, inbox_.Handler());
    } catch (const std::runtime_error&) {
    }
    // Written after Consume has returned or failed, so a test that sees this event knows the
    // attempt to subscribe is over and may publish.
    Record("resubscriber:connect");
  }
  void Lost(mq::MQ&) override { Record("resubscriber:lost"); }
  // Public because Counter writes through it as well: a single log under a single mutex shows the
  // order of calls across both callbacks.
  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    log_.push_back(event);
    cv_.notify_all();
  }

 private:
  std::string root_;
  Inbox& inbox_;
  std::vector<std::string>& log_;
  std::mutex& mutex_;
  std::condition_variable& cv_;
};

// Keeps no state of its own. Its events land in the Resubscriber's log, which therefore must
// outlive it.
class Counter : public mq::Callback {
 public:
  explicit Counter(Resubscriber& log) : log_(log) {}
  void Connect(mq::MQ&) override { log_.Record("counter:connect"); }
  void Lost(mq::MQ&) override { log_.Record("counter:lost"); }

 private:
  Resubscriber& log_;
};

TEST(MQTTTest, BrokerRestartCallsLostThenConnectAndDeliversOnce) {
  // The shared broker is asked for but not used. This test stops its broker, which would cut off
  // everyone else on the shared one, so it runs a private broker.
  VESPRIN_REQUIRE_SERVER(shared_server, support::Mosquitto);
  (void)shared_server;
  support::ServerOptions options;
  // The port is fixed once in the options, so the restarted broker listens where the client tries
  // to reconnect.
  options.port = support::FreePort();
  std::unique_ptr<support::Server> broker = support::MakeServer("mosquitto", options);
  broker->Start();

  mq::MQTT cfg = Section(broker->Info());
  cfg.Order = true;
  auto client = mq::NewMQTTClient(cfg);
  Inbox inbox;
  std::vector<std::string> log;
  std::mutex mutex;
  std::condition_variable cv;
  const std::string root = Unique("restart");
  Resubscriber resubscriber(root, inbox, log, mutex, cv);
  Counter counter(resubscriber);
  // The same filter is subscribed here and again by the Resubscriber on a connect. The count of
  // two at the end shows that the repeats replace the earlier subscription and do not add a second
  // delivery.
  client->Consume(Background(), {root, "#"}, 2, inbox.Handler());
  client->Callback(resubscriber);
  client->Callback(counter);
  client->Callback(counter);  // registered twice: called twice

  ASSERT_TRUE(broker->Stop());
  // Callbacks are expected in the order of registration, with the counter appearing twice because
  // it was registered twice.
  const std::vector<std::string> lost = {"resubscriber:lost", "counter:lost", "counter:lost"};
  const std::vector<std::string> connect = {"resubscriber:connect", "counter:connect", "counter:connect"};
  // Compares just the newest entries, as the first connection may have put its own connect events
  // in front. The length is tested first so that the subtraction stays inside the log. Call it
  // with the mutex held.
  auto tail_is = [&](const std::vector<std::string>& want) {
    return log.size() >= want.size() && std::equal(want.begin(), want.end(), log.end() - want.size());
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return tail_is(lost); })) << "Lost was not called";
  }
  // At this point the loss has been reported and the broker is still down, so no reconnect can get
  // in between and let the publish succeed.
  EXPECT_THROW(client->Publish(Background(), {root, "x"}, "lost"), std::runtime_error)
      << "publishing without a connection fails";
  broker->Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return tail_is(connect); })) << "Connect was not called again";
    // The expected list has six entries. A log of nine holds three connect events of the first
    // connection in front, which are cut off; a log of six is compared as it is.
    std::vector<std::string> want = lost;
    want.insert(want.end(), connect.begin(), connect.end());
    std::vector<std::string> got = log;
    // The first connection's Connect may have run before or after the registration.
    if (got.size() == want.size() + connect.size()) got.erase(got.begin(), got.begin() + connect.size());
    EXPECT_EQ(got, want);
  }

  client->Publish(Background(), {root, "once"}, "1");
  client->Publish(Background(), {root, "end"}, "2");
  ASSERT_TRUE(inbox.WaitUntil([](const auto& m) {
    // With Order set, "/end" is handled after everything published before it. Once it is the
    // newest entry, "once" and any duplicate of it are already in the inbox.
    return m.count("") && !m.at("").empty() && m.at("").back().topic.ends_with("/end");
  })) << "the subscription made again does not deliver";
  const std::vector<Message> got = inbox.Of("");
  ASSERT_EQ(got.size(), 2u) << "a message arrived twice after the reconnect";
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{root, "once"}));
}

// Lost only: records that it was called.
class LostFlag : public mq::Callback {
 public:
  void Connect(mq::MQ&) override {}
  // The flag is set under the mutex and stays set, so a waiter that arrives after the call still
  // sees it and cannot miss the notification.
  void Lost(mq::MQ&) override {
    std::lock_guard lock(mutex);
    lost = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool lost = false;
};

// The lost connection said with the broker's address; the close does not
// wait for the broker.
TEST(MQTTTest, ClosesWhileTheBrokerIsDown) {
  VESPRIN_REQUIRE_SERVER(shared_server, support::Mosquitto);
  (void)shared_server;
  support::ServerOptions options;
  options.port = support::FreePort();
  std::unique_ptr<support::Server> broker = support::MakeServer("mosquitto", options);
  broker->Start();
  auto client = mq::NewMQTTClient(Section(broker->Info()));
  LostFlag flag;
  client->Callback(flag);
  bool lost = false;
  // The line of the lost connection is written before Lost is called.
  const auto lines = support::LogLinesOf([&] {
    // An ASSERT inside the lambda leaves only the lambda. In that case lost stays false, and the
    // check after the capture ends the test. The mutex is taken after Stop, so Lost can get it
    // while the broker goes down.
    ASSERT_TRUE(broker->Stop());
    std::unique_lock lock(flag.mutex);
    lost = flag.cv.wait_for(lock, kWait, [&] { return flag.lost; });
  });
  ASSERT_TRUE(lost) << "Lost was not called";
  const std::string address = broker->Info().host + ":" + std::to_string(broker->Info().port);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line["msg"] == "MQTT Lost错误" && line.value("detail", "").find(address) != std::string::npos;
  })) << "the lost connection's line does not name the broker " << address;
  // Closing runs on its own thread so that its time can be measured against a limit. The future of
  // std::async waits in its destructor, so a close that hangs is reported first and then still
  // holds the end of the test.
  auto closed = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(closed.wait_for(kWait), std::future_status::ready) << "closing waits for a broker that is down";
}

TEST(MQTTTest, AStuckHandlerNeverStopsTheReadingAndDropsAreCounted) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  const std::string root = Unique("slow");
  const std::string payload(100, 'x');
  // Room for four messages of this size (topic, payload and the overhead).
  const std::size_t weight = root.size() + 3 + payload.size() + mq::kMessageOverhead;
  mq::MQTTOptions options;
  options.Workers = 1;
  // Half a message of slack makes the bound 4.5 weights: four fit, a fifth would need 5. The
  // computed weight therefore need not match the adapter's accounting to the byte.
  options.QueueBytes = 4 * weight + weight / 2;
  // Shared between the test and the client, so that the count can be compared with the client's
  // own counter of drops.
  options.Unhandled = std::make_shared<mq::UnhandledMessages>();
  auto consumer = mq::NewMQTTClient(Section(server), options);
  auto producer = mq::NewMQTTClient(Section(server));

  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<std::size_t> handled{0};
  consumer->Consume(Background(), {root, "#"}, 2, [&](std::string_view, const auto&, std::string_view) {
    std::unique_lock lock(gate_mutex);
    // The wait is bounded, so a test that fails before opening the gate does not leave the worker
    // blocked for ever. Waiting also releases the mutex, which the polling loops below need.
    gate_cv.wait_for(lock, kWait, [&] { return open; });
    ++handled;
  });

  constexpr std::size_t kCount = 40;
  for (std::size_t i = 0; i < kCount; ++i) {
    // One digit for each topic keeps all messages the same size, which the bound computed above
    // relies on.
    producer->Publish(Background(), {root, std::to_string(i % 10)}, payload);
  }
  // The handler is held: every message must still be read from the broker,
  // those beyond the bound dropped at once. The counters cannot be awaited,
  // so they are polled, bounded.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (consumer->Stats().Received < kCount && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(gate_mutex);
    // Serves as a sleep of at most 20 ms. The mutex is free during the wait, so the handler can
    // pass through it.
    gate_cv.wait_for(lock, 20ms);
  }
  const mq::MQTTClient::Counters held = consumer->Stats();
  EXPECT_EQ(held.Received, kCount) << "the network thread stopped reading while a handler was stuck";
  EXPECT_EQ(handled.load(), 0u);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // Ends when the two counts cover all messages, for example 5 handled and 35 dropped, or 4 and
  // 36. The deadline is the one from the first loop, so both loops share a single time limit.
  while (handled + consumer->Stats().Dropped < kCount && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, 20ms);
  }
  const mq::MQTTClient::Counters stats = consumer->Stats();
  EXPECT_EQ(handled + stats.Dropped, kCount) << "every message read is handled or counted as dropped";
  EXPECT_EQ(options.Unhandled->Count(), stats.Dropped) << "the drops are what the owner counts as never handed on";
  // Four waiting, and the one the handler held: taken before the burst
  // filled the hand-off (then a fifth found room) or after it (then none came).
  EXPECT_GE(handled.load(), 4u);
  EXPECT_LE(handled.load(), 5u);
  EXPECT_LE(stats.MaxBytes, options.QueueBytes);
}

// A message past the hand-off's bound is taken, and while its handler
// holds it the small messages of other topics are all taken beside it: it
// never holds the room that is everyone else's.
TEST(MQTTTest, AMessageLargerThanTheBoundLeavesOtherTopicsTheirRoom) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  const std::string root = Unique("large");
  mq::MQTTOptions options;
  // One worker is taken up by the large message until the gate opens; the second is needed to
  // handle the small ones meanwhile.
  options.Workers = 2;
  options.QueueBytes = 64 * 1024;
  auto consumer = mq::NewMQTTClient(Section(server), options);
  auto producer = mq::NewMQTTClient(Section(server));

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool large_in = false;
  std::size_t small = 0;
  consumer->Consume(Background(), {root, "#"}, 2, [&](std::string_view topic, const auto&, std::string_view) {
    std::unique_lock lock(mu);
    if (topic.ends_with("/large")) {
      large_in = true;
      cv.notify_all();
      cv.wait_for(lock, kWait, [&] { return open; });
      return;
    }
    ++small;
    cv.notify_all();
  });
  // The payload is 128 KiB against a bound of 64 KiB, so it could not fit even into an empty
  // hand-off counted strictly by size.
  producer->Publish(Background(), {root, "large"}, std::string(2 * options.QueueBytes, 'x'));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return large_in; })) << "the large message was not handled";
  }
  constexpr std::size_t kSmall = 50;
  for (std::size_t i = 0; i < kSmall; ++i) {
    producer->Publish(Background(), {root, "small", std::to_string(i % 5)}, std::string(100, 'y'));
  }
  {
    std::unique_lock lock(mu);
    // Drops are part of the condition so that refused messages can end the wait too. A drop does
    // not notify cv, but wait_for tests the condition once more when its time runs out. The
    // verdict is left to the check of small below.
    cv.wait_for(lock, kWait, [&] { return small + consumer->Stats().Dropped >= kSmall; });
    EXPECT_EQ(small, kSmall) << "small messages of other topics were refused while the large one was held";
    // Reached even when the count is wrong, because EXPECT does not leave the test. The handler
    // holding the large message is thus released either way.
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(consumer->Stats().Dropped, 0u);
}

// Messages read from the broker exist nowhere else: closing the client
// stops the reading, then lets the handlers finish what was read, within the
// drain bound; what is left then is dropped with a line and counted for the
// owner, so that every message read is handled or counted.
TEST(MQTTTest, ClosingHandlesTheMessagesAlreadyReadWithinItsBound) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  struct Case {
    const char* name;
    std::chrono::milliseconds drain;
    bool all_handled;
  };
  // The default bound is read from a fresh MQTTOptions, so the case follows a change of the
  // default. One worker needs at least 300 x 2 ms = 600 ms for all messages: the default must
  // cover that, while 100 ms allows about 50.
  for (const Case& c : {Case{"default bound", mq::MQTTOptions{}.DrainTimeout, true}, Case{"short bound", 100ms, false}}) {
    const std::string root = Unique("close");
    mq::MQTTOptions options;
    options.Workers = 1;
    options.DrainTimeout = c.drain;
    options.Unhandled = std::make_shared<mq::UnhandledMessages>();
    auto consumer = mq::NewMQTTClient(Section(server), options);
    auto producer = mq::NewMQTTClient(Section(server));
    std::atomic<std::size_t> handled{0};
    consumer->Consume(Background(), {root, "#"}, 2, [&](std::string_view, const auto&, std::string_view) {
      std::this_thread::sleep_for(2ms);  // slower than they arrive: they wait in the hand-off
      ++handled;
    });
    constexpr std::size_t kCount = 300;
    for (std::size_t i = 0; i < kCount; ++i) producer->Publish(Background(), {root, std::to_string(i % 3)}, "v");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (consumer->Stats().Received < kCount && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Closing may start only after all messages have been read. One still at the broker would be
    // neither handled nor counted, and the sum below would fail for the wrong reason.
    ASSERT_EQ(consumer->Stats().Received, kCount) << c.name;
    ASSERT_LT(handled.load(), kCount) << c.name << ": nothing waited: the test shows nothing";
    // The reset runs inside the capture because the line about dropped messages is written while
    // closing. Afterwards the client is gone, so handled and the owner's count are final.
    const auto lines = tests::support::LogLinesOf([&] { consumer.reset(); });
    const std::uint64_t dropped = options.Unhandled->Count();
    EXPECT_EQ(handled.load() + dropped, kCount) << c.name << ": a message neither handled nor counted";
    std::vector<std::string> said;
    for (const auto& line : lines) {
      if (line.value("msg", "").find("MQTT 关闭时") != std::string::npos) said.push_back(line.value("msg", ""));
    }
    if (c.all_handled) {
      EXPECT_EQ(handled.load(), kCount) << c.name << ": messages read before the close were dropped";
      EXPECT_TRUE(said.empty()) << c.name;
    } else {
      // The drop must be real for the next check to mean anything. With 40 handled, for example,
      // 260 are counted, and exactly one line must name that 260.
      EXPECT_GT(dropped, 0u) << c.name << ": the bound was long enough for all";
      EXPECT_EQ(said,
                std::vector<std::string>{"MQTT 关闭时未能处理完已接收的消息,丢弃 " + std::to_string(dropped) + " 条"})
          << c.name;
    }
  }
}

// Without `Order`, handlers run beside each other, but the messages of one
// topic (one record) are handled one at a time, in the order they arrived.
TEST(MQTTTest, MessagesOfOneTopicKeepTheirOrderWhileOtherTopicsRunBeside) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  const std::string root = Unique("order");
  mq::MQTTOptions options;
  // More workers than the four topics in use, so a lack of free workers cannot be what keeps
  // messages of one topic apart.
  options.Workers = 8;
  auto consumer = mq::NewMQTTClient(Section(server), options);
  auto producer = mq::NewMQTTClient(Section(server));

  std::mutex mu;
  std::condition_variable cv;
  bool held_open = false;
  bool held_entered = false;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> running;
  int overlapped = 0;  // a topic's handler entered while another of the same topic ran
  consumer->Consume(Background(), {root, "#"}, 2, [&](std::string_view, const auto& parts, std::string_view payload) {
    const std::string topic = parts[1];
    std::unique_lock lock(mu);
    if (topic == "held") {
      held_entered = true;
      cv.notify_all();
      cv.wait_for(lock, kWait, [&] { return held_open; });
      return;
    }
    // The old value is tested and then raised: the first handler of a topic sees 0 and adds
    // nothing, a second one entering beside it sees 1 and adds 1 to overlapped.
    overlapped += running[topic]++ > 0;
    // The mutex must be free here. If it were held for the whole handler, the test itself would
    // keep handlers apart and an overlap could never show.
    lock.unlock();
    std::this_thread::yield();  // widen the window in which a second task of the topic could run
    lock.lock();
    --running[topic];
    seen[topic].push_back(std::stoi(std::string(payload)));
    cv.notify_all();
  });

  producer->Publish(Background(), {root, "held"}, "0");
  {
    std::unique_lock lock(mu);
    // The burst starts only when the held handler is known to occupy its worker; otherwise the
    // others might finish before anything was being held.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return held_entered; })) << "the held topic's message never arrived";
  }
  // While one record's handler is held, the others go on.
  constexpr int kEach = 2000;
  const std::vector<std::string> topics = {"r1", "r2", "r3"};
  for (int i = 0; i < kEach; ++i) {
    for (const std::string& t : topics) producer->Publish(Background(), {root, t}, std::to_string(i));
  }
  // The lock is kept for the checks that follow, so seen and overlapped are read without a handler
  // changing them.
  std::unique_lock lock(mu);
  const bool all = cv.wait_for(lock, kWait * 2, [&] {
    for (const std::string& t : topics) {
      if (seen[t].size() < static_cast<std::size_t>(kEach)) return false;
    }
    return true;
  });
  // Opened before the result is asserted, so the held handler is let go on a failure too.
  held_open = true;
  cv.notify_all();
  ASSERT_TRUE(all) << "the other records waited for the held one, or messages were lost (dropped: "
                   << consumer->Stats().Dropped << ")";
  EXPECT_EQ(overlapped, 0) << "two messages of one topic were handled at once";
  for (const std::string& t : topics) {
    const std::vector<int>& got = seen[t];
    // Looks for a neighbour that is equal or smaller, so a repeat counts as well as a swap. At
    // least 2000 strictly rising numbers from 0 up, ending in 1999, also leave no room for a gap.
    const auto inversion = std::adjacent_find(got.begin(), got.end(), [](int a, int b) { return a >= b; });
    // The streamed text is evaluated only when the check fails, so the iterator is not
    // dereferenced when it equals end().
    EXPECT_EQ(inversion, got.end()) << t << ": " << *inversion << " handled before " << *(inversion + 1);
    EXPECT_EQ(got.back(), kEach - 1) << t;
  }
}

}  // namespace

namespace {

// Resident memory of a process in KiB, from /proc.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Run by hand (--gtest_also_run_disabled_tests): a handler slower than the
// publisher, with the default hand-off, on a private broker whose memory is
// read. Prints what reached the handler, what the adapter dropped and what
// the broker dropped.
TEST(MQTTTest, DISABLED_MeasureHandOffLimit) {
  // The count and the work per message come from the environment when set. With the defaults,
  // 20000 messages at 1000 us each keep the single worker busy for at least 20 s.
  const long count = std::getenv("MQ_MEASURE_COUNT") ? std::atol(std::getenv("MQ_MEASURE_COUNT")) : 20000;
  const long work_us = std::getenv("MQ_MEASURE_WORK_US") ? std::atol(std::getenv("MQ_MEASURE_WORK_US")) : 1000;
  support::ServerOptions server_options;
  server_options.port = support::FreePort();
  std::unique_ptr<support::Server> broker = support::MakeServer("mosquitto", server_options);
  support::ServerInfo info;
  pid_t broker_pid = 0;
  // MQ_MEASURE_BROKER=port,pid measures a broker started by hand with other settings.
  if (const char* other = std::getenv("MQ_MEASURE_BROKER")) {
    // atoi stops at the comma, so "1884,4242" gives port 1884 here and process 4242 from the text
    // behind the comma. The private broker object exists in this case too but is not started.
    info.port = std::atoi(other);
    broker_pid = std::atoi(std::strchr(other, ',') + 1);
  } else {
    broker->Start();
    info = broker->Info();
    broker_pid = broker->Pid();
  }
  mq::MQTTOptions options;
  options.Workers = 1;
  mq::MQTT cfg = Section(info);
  // Changes the consumer only; the producer builds its own settings from Section, so it keeps the
  // default keep-alive.
  if (const char* keepalive = std::getenv("MQ_MEASURE_KEEPALIVE")) cfg.KeepAlive = std::atoi(keepalive);
  // The first message's handler is stuck this long (seconds).
  const long stuck_s = std::getenv("MQ_MEASURE_STUCK_S") ? std::atol(std::getenv("MQ_MEASURE_STUCK_S")) : 0;
  auto consumer = mq::NewMQTTClient(cfg, options);
  auto producer = mq::NewMQTTClient(Section(info));
  std::atomic<long> handled{0};
  const std::string root = Unique("measure");
  consumer->Consume(Background(), {root, "#"}, 2, [&](std::string_view, const auto&, std::string_view) {
    // handled is still zero just for the first message, because the single worker raises it before
    // taking the next one.
    if (handled == 0 && stuck_s > 0) std::this_thread::sleep_for(std::chrono::seconds(stuck_s));
    std::this_thread::sleep_for(std::chrono::microseconds(work_us));  // simulated slow work
    ++handled;
  });
  const std::string payload(1024, 'x');
  const long broker_before = RssKiB(broker_pid);
  const long self_before = RssKiB(getpid());
  const auto start = std::chrono::steady_clock::now();
  long broker_peak = 0;
  long self_peak = 0;
  for (long i = 0; i < count; ++i) {
    producer->Publish(Background(), {root, std::to_string(i)}, payload);
    // Memory is sampled once per 1000 messages, beginning with the first, so that reading /proc
    // hardly slows the publishing that is being timed.
    if (i % 1000 == 0) {
      broker_peak = std::max(broker_peak, RssKiB(broker_pid));
      self_peak = std::max(self_peak, RssKiB(getpid()));
    }
  }
  const double publish_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Waits out the stuck handler before the loop below, which takes a standstill of the counters as
  // the end of the work and would otherwise stop too early.
  for (long s = 0; s < stuck_s + 3; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    self_peak = std::max(self_peak, RssKiB(getpid()));
  }
  long last = -1;
  // Runs until handled plus dropped stays the same over three seconds. Starting at -1 makes sure
  // of at least one round.
  while (handled.load() + static_cast<long>(consumer->Stats().Dropped) != last) {
    last = handled.load() + static_cast<long>(consumer->Stats().Dropped);
    broker_peak = std::max(broker_peak, RssKiB(broker_pid));
    self_peak = std::max(self_peak, RssKiB(getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // Taken once, so all printed figures belong to the same moment. Messages published but not
  // received were lost before the adapter: 20000 published and 19000 received would print 1000.
  const auto stats = consumer->Stats();
  std::cout << "published " << count << " x 1 KiB in " << publish_s << " s; handler " << work_us << " us each\n"
            << "received " << stats.Received << ", handled " << handled << ", dropped by adapter " << stats.Dropped
            << ", lost before the adapter " << count - static_cast<long>(stats.Received) << "\n"
            << "max queued " << stats.MaxQueued << " (" << stats.MaxBytes << " of " << options.QueueBytes
            << " bytes)\n"
            << "broker RSS " << broker_before << " -> peak " << broker_peak << " KiB; test process RSS "
            << self_before << " -> peak " << self_peak << " KiB\n";
}

}  // namespace
