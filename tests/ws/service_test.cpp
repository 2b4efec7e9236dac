// The service object over a queue double that records the subscriptions and
// hands their callbacks to the test: order, failures, reconnection, and the
// hand-off of every message to a task of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/message.h"
#include "service/cron/cron.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/support/log_lines.h"
#include "tests/support/mq_double.h"
#include "tests/support/part_doubles.h"

namespace {

namespace api = app::api;
namespace entity = app::model::entity;
using namespace std::chrono_literals;

// Bounds the wait on a callback running in another thread. A callback that returns at once never
// comes near it, so only one that blocks reaches the limit.
constexpr auto kBound = 30s;

// One recorded Consume call: the first two topic parts joined with a slash, the split count asked
// for, and the handler a test calls to play an incoming message.
struct Subscription {
  std::string topic;
  int split = 0;
  service::mq::Handler handler;
};

// The shared null queue, recording what is subscribed; fails the
// subscription of `fail_on` once.
class RecordingMQ : public tests::support::NullMQ {
 public:
  // Keeps a bare pointer and owns nothing, so a test may use an entry only while the registered
  // object lives.
  void Callback(service::mq::Callback& cb) override {
    std::lock_guard lock(mu);
    callbacks.push_back(&cb);
  }
  void Consume(const service::context::Context&, const std::vector<std::string>& topic, int splitN,
               service::mq::Handler handler) override {
    std::lock_guard lock(mu);
    // Only the first topic part is compared, so "warning" refuses "warning/#". Throwing before the
    // push keeps the refused topic out of subs, and clearing fail_on first lets the next attempt
    // succeed.
    if (!fail_on.empty() && topic.at(0) == fail_on) {
      fail_on.clear();
      throw std::runtime_error("subscription refused");
    }
    subs.push_back({topic.at(0) + "/" + topic.at(1), splitN, std::move(handler)});
  }
  // Lists the subscriptions in order of arrival as "topic:split", for example "data/#:4". A topic
  // subscribed twice appears twice.
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : subs) out.push_back(s.topic + ":" + std::to_string(s.split));
    return out;
  }
  // Returns a copy of the first match, so the test runs the handler after mu is released. An
  // unknown topic gives an empty handler, which must be checked before the call.
  service::mq::Handler HandlerOf(const std::string& topic) {
    std::lock_guard lock(mu);
    for (const auto& s : subs) {
      if (s.topic == topic) return s.handler;
    }
    return nullptr;
  }

  std::mutex mu;
  std::vector<Subscription> subs;
  std::vector<service::mq::Callback*> callbacks;
  std::string fail_on;
};

// What a service object is built from. Each test declares its Parts before the built object, so
// the parts are destroyed after it.
struct Parts {
  service::pkg::auth::Auther auth;
  service::redisdb::Client redis;
  std::unique_ptr<service::cron::Cron> cron = service::cron::InitCron();
  tests::support::NoDB db;
  tests::support::NoData data;
  tests::support::NoAPI api_client;
  RecordingMQ mq;

  std::unique_ptr<api::Websocket> Build() {
    api::WebsocketOptions o;
    o.CORSEnable = false;
    o.RootUserName = [] { return std::string(); };
    return api::NewWebsocket(auth, db, redis, *cron, mq, api_client, data, o);
  }
};

// The expected subscriptions in the form Topics() returns. Comparison is element by element, so a
// changed topic, split count or position in the service needs the same change here.
const std::vector<std::string> kOrder = {
    "data/#:4",           "warning/#:4",       "logs/#:5",   "tabledata/#:4",     "systemvariable/#:3",
    "message/#:3",        "apipermission/#:3", "historycomputed/#:3", "report/#:3", "computerecord/#:4",
    "warnConfirmHandleDetail/#:5"};

TEST(WebsocketServiceTest, SubscribesTheElevenTopicsInOrderAndAgainOnConnect) {
  Parts p;
  auto ws = p.Build();
  EXPECT_EQ(p.mq.Topics(), kOrder);
  ASSERT_EQ(p.mq.callbacks.size(), 1u) << "the object registers itself as the reconnect callback";

  p.mq.callbacks[0]->Lost(p.mq);
  EXPECT_EQ(p.mq.Topics().size(), kOrder.size()) << "Lost changes nothing";
  p.mq.callbacks[0]->Connect(p.mq);
  // The double never forgets a subscription, so a reconnect appends a second full round: 11
  // entries become 22.
  std::vector<std::string> twice = kOrder;
  twice.insert(twice.end(), kOrder.begin(), kOrder.end());
  EXPECT_EQ(p.mq.Topics(), twice);
  EXPECT_EQ(p.mq.callbacks.size(), 1u) << "Connect does not register again";
}

TEST(WebsocketServiceTest, TheFirstRefusedSubscriptionFailsTheBuildAndKeepsThoseBefore) {
  Parts p;
  p.mq.fail_on = "warning";
  EXPECT_THROW(p.Build(), std::runtime_error);
  EXPECT_EQ(p.mq.Topics(), std::vector<std::string>{"data/#:4"});
  EXPECT_TRUE(p.mq.callbacks.empty()) << "no callback for an object that was not built";

  Parts q;
  auto ws = q.Build();
  // Set only after Build, so the first round of 11 goes through. "report" is ninth in kOrder, so
  // Connect records the 8 before it and 19 remain in total.
  q.mq.fail_on = "report";
  EXPECT_THROW(q.mq.callbacks.at(0)->Connect(q.mq), std::runtime_error);
  EXPECT_EQ(q.mq.Topics().size(), kOrder.size() + 8) << "Connect stops at the refused topic";
}

// A subscriber whose queue is full never holds the queue's callback: it
// returns at once and the value waits in that subscriber's overflow.
TEST(WebsocketServiceTest, ACallbackNeverWaitsOnAFullSubscriberQueue) {
  Parts p;
  auto ws = p.Build();
  auto handler = p.mq.HandlerOf("report/#");
  ASSERT_TRUE(handler);
  const std::string project = "handled-in-the-callback";
  // With a capacity of one, the single Offer below fills the queue and the handler's value has to
  // go to the overflow.
  auto queue = std::make_shared<entity::DeliveryQueue>(1);
  auto& reports = static_cast<api::WebsocketService&>(*ws).Registries().sendReportMap;
  reports.Store(project, "r1", queue);
  ASSERT_EQ(queue->Offer(entity::MakeDelivery(0)), entity::DeliveryQueue::Offered::kQueued);  // full

  handler("report/" + project + "/x", {"report", project}, R"({"id":"short"})");  // two parts: dropped
  handler("report/" + project + "/x", {"report", project, "x"}, R"({"id":1})");   // undecodable: dropped
  // Runs on another thread so that a blocked callback shows up as an expired wait instead of
  // stopping the test at the call.
  auto late = std::async(std::launch::async, [&] {
    handler("report/" + project + "/x", {"report", project, "x"}, R"({"id":"late"})");
  });
  ASSERT_EQ(late.wait_for(kBound), std::future_status::ready) << "the callback waited on the full queue";
  ASSERT_TRUE(queue->TryTake().has_value());  // the value that filled it
  auto v = queue->TryTake();
  ASSERT_TRUE(v.has_value()) << "the value offered to the full queue was not kept";
  // The pointer form of any_cast yields null for another type instead of throwing, which the next
  // assertion turns into a plain failure.
  const auto* report = std::any_cast<entity::ReportWebsocket>(&(*v)->Value);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->ID, "late");
  EXPECT_FALSE(queue->TryTake().has_value()) << "a message that should be dropped was delivered";
  // Unregistered before it is closed, so the registry does not keep a closed queue.
  reports.Delete(project, "r1");
  queue->Close();
}

// A report with no database to take it is held, and said once as waiting
// with the cause, not as failed at each try.
TEST(WebsocketServiceTest, AnAPIPermissionReportThatCannotBeSavedIsLogged) {
  Parts p;
  auto ws = p.Build();
  auto& service = static_cast<api::WebsocketService&>(*ws);
  const auto lines = tests::support::LogLinesOf(
      [&] {
        service.handlerPermission(3, {"apipermission", "p1", "x"}, R"({"id":"a1","user":"u1"})");
        // The handler leaves the saving to the call lanes, so the wait belongs inside the captured
        // function; otherwise the capture could end before the line is logged.
        service.Calls().WaitIdle();
      });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "项目 p1 的 1 条api越权调用记录等待数据库");
  // A line without "detail" reads as an empty string, so the search fails the test and prints the
  // line instead of throwing.
  EXPECT_NE(lines[0].value("detail", "").find("sql: client has no database"), std::string::npos) << lines[0].dump();
}

}  // namespace
