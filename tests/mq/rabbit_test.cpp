// The AMQP adapter against a real RabbitMQ on loopback.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/mq/rabbit.h"
#include "service/mq/unhandled.h"
#include "tests/mq/inbox.h"
#include "tests/support/log_lines.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;
namespace mq = service::mq;
using service::context::Background;
using service::context::Context;
using namespace std::chrono_literals;

using tests::mq::Inbox;
using tests::mq::Message;
using tests::mq::Unique;

// Only these five settings come from the server; the others keep the defaults of the config type.
// The server's database name serves as the AMQP virtual host.
mq::RabbitMQ Section(const support::ServerInfo& server) {
  mq::RabbitMQ cfg;
  cfg.Host = server.host;
  cfg.Port = server.port;
  cfg.Username = server.user;
  cfg.Password = server.password;
  cfg.VHost = server.database;
  return cfg;
}

// An empty name leaves its key out of the context instead of storing an empty string, so Names("",
// queue) stands for a call that never named an exchange. Publishing passes no queue, since it
// needs the exchange alone.
Context Names(const std::string& exchange, const std::string& queue) {
  Context ctx = Background();
  if (!exchange.empty()) ctx = ctx.WithValue(mq::ExchangeKey, exchange);
  if (!queue.empty()) ctx = ctx.WithValue(mq::QueueKey, queue);
  return ctx;
}

// A plain client of our own to look at what the adapter declared: each check
// runs on a fresh channel, since a refused declaration closes its channel.
class Inspector {
 public:
  explicit Inspector(const support::ServerInfo& server) : conn_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    const timeval timeout{10, 0};
    // Despite its name this call waits for the connection, but for no longer than the 10 s
    // timeout, so an unreachable broker fails the test instead of hanging it.
    if (amqp_socket_open_noblock(socket, server.host.c_str(), server.port, &timeout) != AMQP_STATUS_OK) {
      throw std::runtime_error("inspector cannot connect");
    }
    // The first 0 sets no channel limit from this side, the second turns heartbeats off: this
    // client touches its connection only while a check runs and could not answer them in between.
    const amqp_rpc_reply_t reply = amqp_login(conn_, server.database.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                              AMQP_SASL_METHOD_PLAIN, server.user.c_str(), server.password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("inspector cannot log in");
  }
  // The closing handshake still needs the connection state, so it comes before the call that frees
  // it.
  ~Inspector() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  // The server's reply code to declaring the queue so (200 when it agrees).
  int DeclareQueue(const std::string& queue, bool passive, bool durable, bool auto_delete,
                   std::uint32_t* consumers = nullptr) {
    // With passive set the server only looks the queue up: 404 if it is missing, and the other
    // flags are not compared. Without it a missing queue is created, so a 200 proves agreement
    // only for a queue known to exist.
    return OnChannel([&](amqp_channel_t ch) {
      amqp_queue_declare_ok_t* ok =
          amqp_queue_declare(conn_, ch, amqp_cstring_bytes(queue.c_str()), passive, durable, 0, auto_delete,
                             amqp_empty_table);
      // A refused declaration yields null, and the caller's count then keeps the value it had.
      if (ok != nullptr && consumers != nullptr) *consumers = ok->consumer_count;
    });
  }
  int DeclareExchange(const std::string& exchange, const std::string& type, bool durable) {
    return OnChannel([&](amqp_channel_t ch) {
      // The declaration is active, with auto-delete and internal both off, so a 200 on an existing
      // exchange also says that it has neither flag.
      amqp_exchange_declare(conn_, ch, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(type.c_str()), 0,
                            durable, 0, 0, amqp_empty_table);
    });
  }

 private:
  // Gives 200 when the operation succeeds, the server's own code when it closes the channel in
  // refusal, and -1 for everything else, such as a channel that does not open or a lost
  // connection.
  int OnChannel(const std::function<void(amqp_channel_t)>& op) {
    // A number is used once per inspector, so a channel closed by a refusal never gets in the way
    // of the next check.
    const amqp_channel_t ch = next_++;
    amqp_channel_open(conn_, ch);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return -1;
    op(ch);
    // This reports on the latest synchronous call of the connection, so op has to end with the
    // call whose outcome is wanted.
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
      return 200;
    }
    // A server exception may also close the whole connection, which carries a different method
    // struct; the id is checked before the cast for that reason.
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const int code = static_cast<amqp_channel_close_t*>(reply.reply.decoded)->reply_code;
      amqp_channel_close_ok_t ok{};
      // The server regards the channel as closed only after this confirmation; the connection
      // itself stays open for further checks.
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return code;
    }
    return -1;
  }

  amqp_connection_state_t conn_;
  // Channel 0 is reserved by AMQP for the connection itself.
  amqp_channel_t next_ = 1;
};

TEST(RabbitTest, RoutingKeysBindingsAndTheDeclaredSettings) {
  VESPRIN_REQUIRE_SERVER(server, support::Rabbitmq);
  auto rabbit = mq::NewRabbitClient(Section(server));
  const std::string exchange = Unique("exchange");
  const std::string queue = Unique("queue");
  const std::string other = Unique("queue");
  Inbox inbox;
  // Both queues hang on one exchange and differ only in the first word of their binding, so a
  // message that ignored the bindings would turn up under the wrong name.
  rabbit->Consume(Names(exchange, queue), {"tabledata", "#"}, 4, inbox.Handler("tabledata"));
  rabbit->ConsumeCloseShare(Names(exchange, other), {"data", "#"}, 4, inbox.Handler("data"));

  rabbit->Publish(Names(exchange, ""), {"tabledata", "p", "t", "r"}, R"({"f":1})");
  // The explicit length keeps the NUL and the 0xff byte: a payload handled as a C string would
  // arrive as "v" alone.
  rabbit->Publish(Names(exchange, ""), {"data", "p", "t", "r", "f"}, std::string("v\0\xff", 3));
  ASSERT_TRUE(inbox.WaitCount("tabledata", 1));
  ASSERT_TRUE(inbox.WaitCount("data", 1));
  const Message table = inbox.Of("tabledata").at(0);
  EXPECT_EQ(table.topic, "tabledata.p.t.r");
  EXPECT_EQ(table.parts, (std::vector<std::string>{"tabledata", "p", "t", "r"}));
  EXPECT_EQ(table.payload, R"({"f":1})");
  const Message data = inbox.Of("data").at(0);
  EXPECT_EQ(data.topic, "data.p.t.r.f");
  // Five parts were published but the consumer asked for 4, so the split stops there and the last
  // part keeps the rest: "data.p.t.r.f" gives "data", "p", "t", "r.f".
  EXPECT_EQ(data.parts, (std::vector<std::string>{"data", "p", "t", "r.f"}));
  EXPECT_EQ(data.payload, std::string("v\0\xff", 3));
  EXPECT_EQ(inbox.Of("tabledata").size(), 1u) << "each binding takes its own keys only";

  Inspector inspect(server);
  std::uint32_t consumers = 0;
  // The passive look comes first: it shows that the queue exists, so the active declarations below
  // compare against it and do not create it.
  EXPECT_EQ(inspect.DeclareQueue(queue, true, true, true, &consumers), 200);
  EXPECT_EQ(consumers, 1u);
  EXPECT_EQ(inspect.DeclareQueue(queue, false, true, true), 200) << "durable and auto-delete";
  // Redeclaring with other settings is answered with 406. Each refused call differs from the
  // accepted one in a single flag, so each pins down that flag.
  EXPECT_EQ(inspect.DeclareQueue(queue, false, true, false), 406) << "declared auto-delete";
  EXPECT_EQ(inspect.DeclareQueue(queue, false, false, true), 406) << "declared durable";
  EXPECT_EQ(inspect.DeclareExchange(exchange, "topic", true), 200);
  EXPECT_EQ(inspect.DeclareExchange(exchange, "direct", true), 406) << "a topic exchange";
  EXPECT_EQ(inspect.DeclareExchange(exchange, "topic", false), 406) << "a durable exchange";

  // Joined, these three parts would read "tabledata.p.x.t", which a consumer splits into four,
  // with "x" where the "t" belongs.
  EXPECT_THROW(rabbit->Publish(Names(exchange, ""), {"tabledata", "p.x", "t"}, "{}"), std::invalid_argument)
      << "a dot in a part would move the publication";
  // In the last part it stays there: a record id "x.y".
  rabbit->Publish(Names(exchange, ""), {"tabledata", "p", "t", "x.y"}, "{}");
  ASSERT_TRUE(inbox.WaitCount("tabledata", 2));
  EXPECT_EQ(inbox.Of("tabledata").at(1).parts, (std::vector<std::string>{"tabledata", "p", "t", "x.y"}));
}

TEST(RabbitTest, NamesMissingFromTheCallContextAreRefused) {
  VESPRIN_REQUIRE_SERVER(server, support::Rabbitmq);
  auto rabbit = mq::NewRabbitClient(Section(server));
  Inbox inbox;
  struct Case {
    Context ctx;
    std::function<void(const Context&)> op;
    std::string want;
  };
  const auto consume = [&](const Context& ctx) { rabbit->Consume(ctx, {"data", "#"}, 4, inbox.Handler("x")); };
  const auto publish = [&](const Context& ctx) { rabbit->Publish(ctx, {"data", "p"}, "{}"); };
  const std::string queue = Unique("queue");
  // The first case lacks both names and expects the queue's error, so consuming checks the queue
  // before the exchange. The fourth stores the number 7 under the exchange key: a value of the
  // wrong type counts as missing.
  const std::vector<Case> cases = {
      {Background(), consume, "context queue not found"},
      {Names(Unique("exchange"), ""), consume, "context queue not found"},
      {Names("", queue), consume, "context exchange not found"},
      {Background().WithValue(mq::QueueKey, queue).WithValue(mq::ExchangeKey, 7), consume,
       "context exchange not found"},
      {Background(), publish, "context exchange not found"},
  };
  for (const Case& c : cases) {
    try {
      c.op(c.ctx);
      ADD_FAILURE() << "accepted; want " << c.want;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  // The adapter stays usable.
  const std::string exchange = Unique("exchange");
  // The queue name is the one used in the refused calls, so a refusal must not leave it unusable.
  rabbit->Consume(Names(exchange, queue), {"data", "#"}, 4, inbox.Handler("ok"));
  rabbit->Publish(Names(exchange, ""), {"data", "p"}, "{}");
  EXPECT_TRUE(inbox.WaitCount("ok", 1));
}

TEST(RabbitTest, UnSubscriptionCancelsTheConsumerAndItsQueueGoes) {
  VESPRIN_REQUIRE_SERVER(server, support::Rabbitmq);
  auto rabbit = mq::NewRabbitClient(Section(server));
  const std::string exchange = Unique("exchange");
  const std::string gone = Unique("queue");
  const std::string kept = Unique("queue");
  Inbox inbox;
  rabbit->Consume(Names(exchange, gone), {"gone", "#"}, 2, inbox.Handler("gone"));
  rabbit->Consume(Names(exchange, kept), {"kept", "#"}, 2, inbox.Handler("kept"));
  // The context carries no names here: the subscription is found by its topic parts alone.
  rabbit->UnSubscription(Background(), {"gone", "#"});

  Inspector inspect(server);
  // The look must be passive, as an active declaration would create the queue again and hide that
  // it had gone. It runs without waiting, so the cancellation has to be complete when
  // UnSubscription returns.
  EXPECT_EQ(inspect.DeclareQueue(gone, true, true, true), 404) << "the queue goes with its last consumer";
  // An absence cannot be waited for, so a second message to the live consumer follows this one,
  // and its arrival marks when to look.
  rabbit->Publish(Names(exchange, ""), {"gone", "x"}, "after");
  rabbit->Publish(Names(exchange, ""), {"kept", "x"}, "sentinel");
  ASSERT_TRUE(inbox.WaitCount("kept", 1));
  EXPECT_TRUE(inbox.Of("gone").empty());
  EXPECT_NO_THROW(rabbit->UnSubscription(Background(), {"never", "subscribed"}));
}

TEST(RabbitTest, NewMQSelectsRabbitAndALoginFailureIsThrown) {
  VESPRIN_REQUIRE_SERVER(server, support::Rabbitmq);
  mq::Config cfg;
  cfg.MQType = "rabbit";
  cfg.RabbitMQ = Section(server);
  std::unique_ptr<mq::MQ> queue = mq::NewMQ(cfg);
  EXPECT_NE(dynamic_cast<mq::RabbitClient*>(queue.get()), nullptr);

  cfg.RabbitMQ.Password += "-wrong";
  try {
    mq::NewMQ(cfg);
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("创建AMQP客户端错误: ", 0), 0u) << text;
    EXPECT_EQ(text.find(cfg.RabbitMQ.Password), std::string::npos) << "the error shows the password: " << text;
  }
}

// A release while deliveries wait for a slow handler (50 ms each, one after
// another): what was read is handled within the drain bound, and what is
// left is dropped with a line and counted, so that every delivery is handled
// or counted. With a bound long enough for all, all are handled, silently.
struct ReleaseCase {
  const char* name;
  int deliveries;
  std::chrono::milliseconds drain;
  bool all_handled;
};

class RabbitRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(RabbitRelease, HandlesWhatItReadWithinTheBoundAndCountsWhatItDrops) {
  VESPRIN_REQUIRE_SERVER(server, support::Rabbitmq);
  const ReleaseCase& c = GetParam();
  mq::HandOffOptions options;
  options.DrainTimeout = c.drain;
  options.Unhandled = std::make_shared<mq::UnhandledMessages>();
  // This share of the counter outlives the client, so the count can still be read after the
  // release.
  const std::shared_ptr<mq::UnhandledMessages> unhandled = options.Unhandled;
  auto rabbit = mq::NewRabbitClient(Section(server), options);
  const std::string exchange = Unique("exchange");
  std::atomic<int> handled{0};
  rabbit->Consume(Names(exchange, Unique("queue")), {"slow", "#"}, 2,
                  [&](std::string_view, const std::vector<std::string>&, std::string_view) {
                    std::this_thread::sleep_for(50ms);
                    ++handled;
                  });
  for (int i = 0; i < c.deliveries; ++i) rabbit->Publish(Names(exchange, ""), {"slow", std::to_string(i)}, "x");
  // Every delivery read: handled, or waiting for the handler.
  const auto read_until = std::chrono::steady_clock::now() + 30s;
  // Until the release, Count covers the messages read but still waiting, so the sum reaches the
  // number of deliveries long before the handler has finished them.
  while (static_cast<std::uint64_t>(handled.load()) + unhandled->Count() < static_cast<std::uint64_t>(c.deliveries)) {
    ASSERT_LT(std::chrono::steady_clock::now(), read_until)
        << "read " << handled.load() + unhandled->Count() << " of " << c.deliveries;
    std::this_thread::sleep_for(5ms);
  }
  const auto released = std::chrono::steady_clock::now();
  // Destroying the client is the release: it drains within the bound, and the log lines written
  // meanwhile are captured.
  const auto lines = tests::support::LogLinesOf([&] { rabbit.reset(); });
  const auto took = std::chrono::steady_clock::now() - released;
  const std::uint64_t dropped = unhandled->Count();
  std::cout << c.name << ": handled " << handled.load() << ", dropped " << dropped << " in "
            << std::chrono::duration<double>(took).count() << " s\n";
  EXPECT_EQ(handled.load() + static_cast<int>(dropped), c.deliveries) << "a delivery neither handled nor counted";
  std::vector<std::string> said;
  for (const auto& line : lines) {
    const std::string msg = line.value("msg", "");
    if (msg.find("AMQP 关闭时") != std::string::npos) said.push_back(msg);
  }
  if (c.all_handled) {
    EXPECT_EQ(dropped, 0u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(said.empty()) << said.front();
  } else {
    EXPECT_GT(dropped, 0u) << "the bound was long enough for all";
    // One line for the whole release, not one per message, and its number must match the counter.
    EXPECT_EQ(said, std::vector<std::string>{"AMQP 关闭时未能处理完已接收的消息,丢弃 " + std::to_string(dropped) + " 条"});
    // The bound, the handler running at its end, and a margin for a loaded machine.
    EXPECT_LT(took, c.drain + 3s) << "the release did not keep to its bound";
  }
}

// At 50 ms each, 100 deliveries need 5 s against a bound of 1 s, so some must be dropped; 20 need
// 1 s against 10 s, so none may be. The names become part of the test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RabbitRelease,
                         ::testing::Values(ReleaseCase{"bounded", 100, 1000ms, false},
                                           ReleaseCase{"all", 20, 10000ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
