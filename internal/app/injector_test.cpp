#include "internal/app/injector.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/mq_double.h"

namespace app {
namespace {

namespace sc = service;
using Log = std::vector<std::string>;

// A part that records when it is built and released.
template <class Base>
class Recorded : public Base {
 public:
  Recorded(Log& log, std::string name) : log_(log), name_(std::move(name)) { log_.push_back("build " + name_); }
  ~Recorded() override { log_.push_back("release " + name_); }

 private:
  Log& log_;
  std::string name_;
};

using RecordedMQ = Recorded<tests::support::NullMQ>;

// Its stop tries to publish on the queue it was given, as its writes may.
class RecordedWebsocket : public Recorded<api::Websocket> {
 public:
  RecordedWebsocket(Log& log, std::string name, sc::mq::MQ& mq) : Recorded(log, std::move(name)), log_(log), mq_(mq) {}
  Websocket& CheckFreshTimeoutTask(const std::string&) override { return *this; }
  bool Stop(std::chrono::steady_clock::time_point, std::uint64_t) override {
    try {
      mq_.Publish(sc::context::Background(), {"tabledata", "p", "t", "r"}, "{}");
      log_.push_back("stop websocket, published");
    } catch (const std::exception& e) {
      log_.push_back(std::string("stop websocket, publication refused: ") + e.what());
    }
    return true;
  }

 private:
  Log& log_;
  sc::mq::MQ& mq_;
};

// Factories whose parts write into `log`; each checks it gets the parts
// built before it.
Factories Recording(Log& log, config::AppSections& app) {
  Factories f;
  f.InitRedisDB = [&](const sc::redisdb::Redis& section) {
    EXPECT_EQ(&section, &app.Redis);
    return std::make_unique<Recorded<sc::redisdb::Client>>(log, "redis");
  };
  f.InitAuth = [&](sc::redisdb::Client&, const sc::config::JWTAuth& section) {
    EXPECT_EQ(&section, &app.JWTAuth);
    return std::make_unique<Recorded<sa::Auther>>(log, "auth");
  };
  f.NewEtcd = [&](const sc::etcd::Config& section) {
    EXPECT_EQ(&section, &app.Etcd);
    return std::make_unique<Recorded<sc::etcd::Client>>(log, "etcd");
  };
  f.InitAPIClient = [&](sc::etcd::Client&, const apiclient::config::Config& section) {
    EXPECT_EQ(&section, &app.API);
    return std::make_unique<Recorded<apiclient::Client>>(log, "api");
  };
  f.InitDB = [&](const sc::gormdb::DBConfig& section) {
    EXPECT_EQ(&section, &app.Gorm);
    return std::make_unique<Recorded<sc::gormdb::Client>>(log, "sql");
  };
  f.InitCron = [&] { return std::make_unique<Recorded<sc::cron::Cron>>(log, "cron"); };
  f.NewMQ = [&](const sc::mq::Config& section, const sc::mq::HandOffOptions&) {
    EXPECT_EQ(&section, &app.MQ);
    return std::make_unique<RecordedMQ>(log, "mq");
  };
  f.InitGrpcDataAcquisitionClient = [&](apiclient::Client&) {
    return std::make_unique<Recorded<sc::interfaces::DataAquisitionClient>>(log, "data");
  };
  f.NewWebsocket = [&](sa::Auther&, sc::gormdb::Client&, sc::redisdb::Client&, sc::cron::Cron&, sc::mq::MQ& mq,
                       apiclient::Client&, sc::interfaces::DataAquisitionClient&) {
    return std::make_unique<RecordedWebsocket>(log, "websocket", mq);
  };
  return f;
}

const Log kBuilt = {"build redis", "build auth", "build etcd",  "build api",      "build sql",
                    "build cron",  "build mq",   "build data", "build websocket"};

TEST(BuildInjector, BuildsInOrderAndReleasesInReverseOnce) {
  Log log;
  config::AppSections app;
  auto injector = BuildInjector(app, Recording(log, app));
  EXPECT_EQ(log, kBuilt);
  EXPECT_EQ(injector->HttpRouter.Prefixes(), "/core");

  log.clear();
  injector.reset();
  // The queue and the scheduler go first: nothing may call into the
  // websocket service while it writes what it accepted and is released; its
  // publications from then on fail instead of reaching the released queue.
  const Log released = {"release mq",
                        "release cron",
                        "stop websocket, publication refused: mq: closed",
                        "release websocket",
                        "release data",
                        "release sql",
                        "release api",
                        "release etcd",
                        "release auth",
                        "release redis"};
  EXPECT_EQ(log, released);
}

// A queue that records the subscriptions and callbacks made on it.
class SubscribedMQ : public RecordedMQ {
 public:
  using RecordedMQ::RecordedMQ;
  void Callback(sc::mq::Callback&) override { made.push_back("callback"); }
  void Consume(const sc::context::Context&, const std::vector<std::string>& topic, int, sc::mq::Handler) override {
    made.push_back(topic.at(0));
  }
  std::vector<std::string> made;
};

// The service asks for its subscriptions as it is built; they are made only
// when start-up says so (once nothing that can fail is left before serving),
// in the order asked.
TEST(BuildInjector, TheSubscriptionsAreMadeOnlyWhenStartUpSubscribes) {
  Log log;
  config::AppSections app;
  Factories f = Recording(log, app);
  SubscribedMQ* mq = nullptr;
  f.NewMQ = [&](const sc::mq::Config&, const sc::mq::HandOffOptions&) {
    auto made = std::make_unique<SubscribedMQ>(log, "mq");
    mq = made.get();
    return made;
  };
  f.NewWebsocket = [&](sa::Auther&, sc::gormdb::Client&, sc::redisdb::Client&, sc::cron::Cron&, sc::mq::MQ& queue,
                       apiclient::Client&, sc::interfaces::DataAquisitionClient&) {
    queue.Consume(sc::context::Background(), {"data", "#"}, 4, {});
    queue.Consume(sc::context::Background(), {"warning", "#"}, 4, {});
    struct Subscriber : sc::mq::Callback {
      void Connect(sc::mq::MQ&) override {}
      void Lost(sc::mq::MQ&) override {}
    };
    static Subscriber subscriber;
    queue.Callback(subscriber);
    return std::make_unique<RecordedWebsocket>(log, "websocket", queue);
  };
  auto injector = BuildInjector(app, f);
  ASSERT_NE(mq, nullptr);
  EXPECT_TRUE(mq->made.empty()) << "subscribed while being built";
  injector->Subscribe();
  EXPECT_EQ(mq->made, (std::vector<std::string>{"data", "warning", "callback"}));
}

// Sessions whose calls hang take the HTTP server's threads; the queue's
// handlers must have threads of their own, or the events wait behind them.
TEST(BuildInjector, TheQueueHandlersDoNotShareThePoolOfTheSessions) {
  Log log;
  config::AppSections app;
  Factories f = Recording(log, app);
  std::shared_ptr<boost::asio::thread_pool> handlers;
  f.NewMQ = [&](const sc::mq::Config&, const sc::mq::HandOffOptions& options) {
    handlers = options.Pool;
    return std::make_unique<RecordedMQ>(log, "mq");
  };
  auto injector = BuildInjector(app, f);
  ASSERT_NE(handlers, nullptr) << "the handlers got no pool of the wiring's";
  EXPECT_NE(handlers, injector->Workers()) << "the handlers share the sessions' pool";
}

TEST(BuildInjector, FailingQueueReleasesWhatWasBuiltAndRethrowsTheSameError) {
  Log log;
  config::AppSections app;
  Factories f = Recording(log, app);
  const std::runtime_error failure("mq refused: 100%");
  f.NewMQ = [&](const sc::mq::Config&, const sc::mq::HandOffOptions&) -> std::unique_ptr<sc::mq::MQ> {
    log.push_back("fail mq");
    throw failure;
  };
  try {
    BuildInjector(app, f);
    FAIL() << "BuildInjector did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), failure.what());
  }
  const Log expected = {"build redis",  "build auth",   "build etcd",  "build api",    "build sql",
                        "build cron",   "fail mq",      "release cron", "release sql", "release api",
                        "release etcd", "release auth", "release redis"};
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace app
