// The service under hostile input, as a careless publisher or a hostile
// client would give it, over the real broker and servers: payloads nested
// past the depth limit on every topic with a subscriber of every kind and
// the log at debug level; a project token on another project; oversized
// first-frame queries and lock commands, a warning whose placeholders would
// grow past the hand-off, with the memory read from the service's process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "service/json/depth.h"
#include "service/json/nested_testing.h"
#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using service::json::kMaxDepth;
using service::json::testing::NestedText;
using tests::ws::ErrorFrame;

constexpr std::size_t kQueryLimit = 256 * 1024;

// The objects of a value made by Nested, counted without recursion.
std::size_t DepthOf(const Value& v) {
  std::size_t depth = 0;
  for (const Value* at = &v; at->is_object() && at->size() == 1; at = &at->begin().value()) ++depth;
  return depth;
}

// The resident memory of a process, in bytes.
std::size_t Rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The peak of a process's resident memory, sampled every 10 ms on a thread
// of its own from the making to Stop().
class RssPeak {
 public:
  explicit RssPeak(pid_t pid) : pid_(pid), peak_(Rss(pid)) {
    sampler_ = std::thread([this] {
      while (sampling_) {
        const std::size_t now = Rss(pid_);
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~RssPeak() { Stop(); }
  std::size_t Stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> sampling_{true};
  std::atomic<std::size_t> peak_;
  std::thread sampler_;
};

constexpr std::size_t kMiB = 1024 * 1024;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Hostile : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 5;  // debug: the printer of each delivered value runs too
    Value patch = Value::parse(o.ConfigPatch);
    patch["App"]["Server"]["HTTP"]["MaxWebsocketQueryLength"] = kQueryLimit;
    o.ConfigPatch = patch.dump();
  }

  std::string Token(const std::string& type, const std::string& project, const std::string& user) {
    return auth_->GenerateToken(Background(), service::pkg::auth::Custom{type}, project, user)->GetAccessToken();
  }

  // Whether a line of the service's log holds both texts, the first before
  // the second.
  bool Logged(const std::string& first, const std::string& second) {
    std::istringstream log(service_->Log());
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find(first);
      if (at != std::string::npos && line.find(second, at) != std::string::npos) return true;
    }
    return false;
  }

  // The "x-request-project" values of the platform's calls so far (on
  // `path` when given).
  std::multiset<std::string> ProjectsCalled(const std::string& path = "") {
    std::multiset<std::string> out;
    for (const Value& call : platform_->Calls(path)) {
      if (call["metadata"].contains("x-request-project")) out.insert(call["metadata"]["x-request-project"]);
    }
    return out;
  }
};

// Why a call whose metadata would carry a project id that is not printable
// ASCII fails, and the head of it that a text log line's excerpt keeps.
constexpr const char* kCannotCarry =
    R"(rpc error: code = Internal desc = header key "x-request-project" contains value with non-printable ASCII characters)";
constexpr const char* kCannotCarryHead = R"(rpc error: code = Internal desc = header key \"x-re)";

TEST_F(Hostile, PayloadsPastTheDepthLimitAreRefusedOnEveryTopicAndTheServiceServesOn) {
  service_->Start();
  const std::string& p = project_;

  // A subscriber of every kind, each seen to be registered.
  std::vector<OneFrameKind> kinds = OneFrameKinds(p);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const OneFrameKind& c : kinds) {
    SCOPED_TRACE(c.kind);
    clients.push_back(Subscribe(c.kind, c.user, c.query));
    EXPECT_EQ(Untimed(PublishUntilFrame(*clients.back(), c.topic, c.payload)), Value::parse(c.frame));
  }
  auto table = Subscribe("tabledata", "admin", R"([{"tableId":"meter","all":true}])");
  const std::string table_change = R"({"fields":{"a":1.256}})";
  ASSERT_EQ(Value::parse(PublishUntilFrame(*table, {"data", p, "meter", "r1"}, table_change))["data"]["fa"], 1.26);
  auto lock = Subscribe("lock", "admin", R"({"docId":"doc-h","op":"query"})");
  ASSERT_EQ(Next(*lock)["data"]["docId"], "doc-h");

  // Every topic family, each payload nested past the limit.
  const std::vector<std::vector<std::string>> topics = {
      {"data", p, "meter", "r1"},       {"warning", p, "meter", "r1"},    {"logs", p, "info", "T", "R"},
      {"tabledata", p, "meter", "r1"},  {"systemvariable", p, "v"},       {"message", p, "x"},
      {"apipermission", p, "x"},        {"historycomputed", p, "q1"},     {"report", p, "x"},
      {"computerecord", p, "meter", "r1"}, {"warnConfirmHandleDetail", p, "meter", "r1", "高"},
  };
  const std::vector<std::string> payloads = {
      R"({"_computeRecord":1,"fa":)" + NestedText(100000) + "}",
      NestedText(300000),
      NestedText(30000),
      R"({"id":"r1","fields":{"a":1},"value":)" + NestedText(kMaxDepth) + "}",
  };
  // warnConfirmHandleDetail reads its payload as a plain text.
  const std::size_t decoded = (topics.size() - 1) * payloads.size();
  // The decode warnings, with the repeats folded into them.
  const auto warned = [&] { return Lines(service_->Log(), "exceeded max depth").count; };
  const std::size_t before = warned();
  for (const auto& topic : topics) {
    for (const std::string& payload : payloads) Publish(topic, payload);
  }
  // The same from clients: a lock command (which ends its session), and a
  // first-frame query.
  lock->Send(R"({"type":"lock","data":)" + NestedText(30000) + "}");
  auto deep_query = std::make_unique<WsClient>(service_->HttpPort(),
                                               Target("message", p, Bearer(System::Token("admin"))));
  deep_query->Send(R"({"type":"q","data":)" + NestedText(30000) + "}");
  for (WsClient* c : {lock.get(), deep_query.get()}) {
    const Value refused = Next(*c);
    EXPECT_EQ(refused["error"], "query") << refused.dump();
    EXPECT_NE(refused.value("message", "").find("exceeded max depth"), std::string::npos) << refused.dump();
  }

  EXPECT_TRUE(Eventually([&] { return warned() >= before + decoded + 1; }))
      << "the decode warnings: " << warned() - before << " of "
      << decoded + 1 << "\n"
      << service_->LogTail();
  ASSERT_TRUE(service_->Running()) << service_->LogTail();

  // Nothing of them reached a subscriber, and every subscriber is served on.
  // (A "data" event reaches the "tabledata" subscriber too, and its refresh
  // may announce it again: those two look for their frame among a few.)
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].kind);
    Value frame = Untimed(PublishUntilFrame(*clients[i], kinds[i].topic, kinds[i].payload));
    for (int more = 0; more < 8 && kinds[i].kind == "data" && frame != Value::parse(kinds[i].frame); ++more) {
      frame = Untimed(clients[i]->Frame());
    }
    EXPECT_EQ(frame, Value::parse(kinds[i].frame));
  }
  Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":2.5}})");
  bool seen = false;
  for (int i = 0; i < 8 && !seen; ++i) {
    const Value frame = Next(*table);
    ASSERT_TRUE(frame.is_object()) << "the tabledata subscriber got no frame";
    seen = frame["data"]["fa"] == 2.5;
  }
  EXPECT_TRUE(seen) << "the tabledata subscriber was not served on";
  auto locker = Subscribe("lock", "admin", R"({"docId":"doc-h","op":"query"})");
  EXPECT_EQ(Next(*locker)["data"]["docId"], "doc-h");
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
}

// A value as deep as the limit lets through is decoded, offered, written and
// printed whole.
TEST_F(Hostile, AValueAtTheDepthLimitIsDeliveredWhole) {
  service_->Start();
  auto c = Subscribe("systemvariable", "viewer", "");
  const std::string at_limit = R"({"name":"deep","value":)" + NestedText(kMaxDepth - 1) + "}";
  const Value frame = Value::parse(PublishUntilFrame(*c, {"systemvariable", project_, "v"}, at_limit));
  EXPECT_EQ(frame["code"], 200);
  EXPECT_EQ(frame["data"]["name"], "deep");
  EXPECT_EQ(1 + DepthOf(frame["data"]["value"]), kMaxDepth);
  // The debug line follows the write.
  EXPECT_TRUE(Eventually([&] {
    return service_->Log().find("发送Websocket资产修改消息成功:map[name:deep value:map[a:map[a:") != std::string::npos;
  })) << "no debug line of the delivery";
  EXPECT_TRUE(service_->Running());
}

// A token of the type "project" reads its own project only; a tenant-management
// token (the type the HTTP token middleware exchanges for the requested project)
// is taken as before.
TEST_F(Hostile, AProjectTokenIsRefusedOnAnotherProject) {
  service_->Start();
  const std::string other = project_ + "-other";
  const std::string own = Bearer(System::Token("admin"));
  const Value refused = ErrorFrame("token", "websocket请求的token不属于请求的项目");
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"data", R"([{"tableId":"meter","id":"r1","allTag":true}])"},
      {"warning", "{}"},
      {"logs", R"({"tableId":"T","id":"R","level":["info"]})"},
      {"tabledata", R"([{"tableId":"meter","all":true}])"},
      {"systemvariable", ""},
      {"message", R"({"all":true})"},
      {"lock", R"({"docId":"d","op":"query"})"},
      {"historycomputed", R"([{"projectid":"x","requestid":"q1"}])"},
      {"report", ""},
      {"computerecord", R"({"projectId":"x"})"},
  };
  for (const auto& [kind, query] : kinds) {
    for (const std::string& project : {other, std::string()}) {
      SCOPED_TRACE(kind + " on " + (project.empty() ? "default" : project));
      WsClient c(service_->HttpPort(), Target(kind, project, own, query));
      EXPECT_EQ(Next(c), refused);
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
  // A query sent as the first frame: still refused, the frame unused.
  {
    WsClient c(service_->HttpPort(), Target("message", other, own));
    c.Send(R"({"type":"q","data":{"all":true}})");
    EXPECT_EQ(Next(c), refused);
  }

  // The tenant-management token of the same user reads the other project.
  auto tenant = std::make_unique<WsClient>(service_->HttpPort(),
                                           Target("report", other, Bearer(Token("quelt", "", "admin"))));
  EXPECT_EQ(Value::parse(PublishUntilFrame(*tenant, {"report", other, "x"}, R"({"id":"t1"})")),
            Value::parse(R"({"code":200,"data":{"id":"t1"}})"));
  // And the project token its own.
  auto mine = std::make_unique<WsClient>(service_->HttpPort(), Target("report", project_, own));
  EXPECT_EQ(Value::parse(PublishUntilFrame(*mine, {"report", project_, "x"}, R"({"id":"m1"})")),
            Value::parse(R"({"code":200,"data":{"id":"m1"}})"));
}

// Project ids the call metadata cannot carry (anything but printable ASCII)
// fail only the platform call they would go on, through its caller's own
// failure path. Over the broker: the data message's lookup fails with its
// warning; a printable id, odd as it may be, still goes as it is.
TEST_F(Hostile, AProjectIdTheCallMetadataCannotCarryFailsTheBrokerMessagesLookupOnly) {
  service_->Start();
  // (The broker takes UTF-8 topics without control characters.) A record of
  // each id's own tells its warning from the others'.
  const std::vector<std::string> ids = {"中", "é", "a中b", "😀"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string record = "r" + std::to_string(i);
    Publish({"data", ids[i], "meter", record}, R"({"fields":{"a":1}})");
    const std::string warning = "level=WARN msg=\"获取设备(" + record + ")的数据点(a)缓存失败:";
    // The cause is cut to the line's excerpt: its head names the refused header.
    EXPECT_TRUE(Eventually([&] { return !service_->Running() || Logged(warning, kCannotCarryHead); }))
        << "no warning of the failed lookup\n" << service_->LogTail();
    ASSERT_TRUE(service_->Running()) << service_->LogTail();
  }

  // A printable id goes into the metadata as it is.
  const std::string odd = "p q~" + project_;
  Publish({"data", odd, "meter", "r1"}, R"({"fields":{"a":1}})");
  EXPECT_TRUE(Eventually([&] { return ProjectsCalled().count(odd) > 0; }))
      << platform_->Output();
  // And the service's own project is served as before.
  const OneFrameKind data = OneFrameKinds(project_).at(6);
  ASSERT_EQ(data.kind, "data");
  auto c = Subscribe(data.kind, data.user, data.query);
  EXPECT_EQ(Untimed(PublishUntilFrame(*c, data.topic, data.payload)), Value::parse(data.frame));
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
}

// The same on the websocket: a logged-in user who is no administrator names
// the project in the URL, and the administrator check carries it. The
// check's error frame says why; the connection goes on as the check's
// failure does, and the service serves on.
TEST_F(Hostile, AProjectIdTheCallMetadataCannotCarryFailsTheAdministratorCheckOnly) {
  service_->Start();
  const std::string user = Bearer(Token("user", "", "viewer"));
  const std::string query = R"([{"tableId":"meter","id":"r1","allTag":true}])";
  const Value refused = ErrorFrame("user", "获取当前用户登录信息失败:请求错误, " + std::string(kCannotCarry));
  for (const std::string id : {"%C3%A9", "%00", "a%09b", "%E4%B8%AD", "%7F", "a%0D%0Ab", "%FF"}) {
    SCOPED_TRACE(id);
    WsClient c(service_->HttpPort(), Target("data", id, user, query));
    EXPECT_EQ(Next(c), refused);
    ASSERT_TRUE(service_->Running()) << service_->LogTail();
  }

  // A printable id goes as it is ("p q~..."), and the user's own project is
  // served as before: no error frame, its data delivered.
  const std::string odd = "p q~" + project_;
  {
    WsClient c(service_->HttpPort(), Target("data", "p%20q~" + project_, user, query));
    EXPECT_TRUE(Eventually([&] { return ProjectsCalled("/core.RoleService/AdminRoleCheck").count(odd) > 0; }))
        << platform_->Output();
  }
  auto mine = std::make_unique<WsClient>(service_->HttpPort(), Target("data", project_, user, query));
  EXPECT_EQ(Untimed(PublishUntilFrame(*mine, {"data", project_, "meter", "r1"}, R"({"fields":{"b":7}})")),
            Value::parse(
                R"({"code":200,"data":{"tableId":"meter","tableDataId":"r1","fields":{"b":7},"id":"r1","onlineType":""}})"));
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
}

// Oversized first-frame queries, from clients with and without a valid
// token, cost the service little memory: the frame is refused once the
// setting's size is in, the rest dropped unkept; a query under the size that
// does not decode gives the query error to a client with a valid token, and
// what its decoding took is freed.
// A "warning" of 256 KiB of "__project_id__" placeholders on a topic whose
// project id is 16 000 characters long (plain, or of '<', escaped six-fold):
// the replaced text would be 300 MB or more, past the hand-off's bound, so
// the message is refused with its decode warning before anything grows, and
// the project's own warnings still come. Before, the text was made and RSS
// grew by 570 MiB.
TEST_F(Hostile, AWarningWhosePlaceholdersWouldGrowPastTheHandOffIsRefusedUnmade) {
  service_->Start();
  const pid_t pid = service_->Pid();
  auto c = Subscribe("warning", "admin", "{}");
  const std::string warning = R"({"table":{"id":"meter"},"tableData":{"id":"r1"},"level":"高","type":"A"})";
  ASSERT_EQ(Value::parse(PublishUntilFrame(*c, {"warning", project_, "meter", "r1"}, warning))["code"], 200);
  std::string payload = R"({"u":")";
  while (payload.size() < 256 * 1024) payload += "__project_id__";
  payload += R"("})";
  const auto refusals = [&] { return Lines(service_->Log(), "接收的数据解序列化失败:替换项目ID后的数据超过").count; };
  for (const char unit : {'p', '<'}) {
    SCOPED_TRACE(std::string("project id of '") + unit + "'");
    const std::size_t before = Rss(pid);
    const std::size_t refused = refusals();
    RssPeak peak(pid);
    Publish({"warning", std::string(16000, unit), "meter", "r1"}, payload);
    EXPECT_TRUE(Eventually([&] { return refusals() > refused; })) << service_->LogTail();
    // The project's own warnings come after it: nothing was held up.
    std::string text;
    Publish({"warning", project_, "meter", "r1"}, warning);
    ASSERT_EQ(c->Read(text, 30s), WsClient::Got::kFrame);
    const std::size_t highest = peak.Stop();
    const double grown = static_cast<double>(highest - std::min(before, highest)) / kMiB;
    EXPECT_LE(grown, 32) << "MiB taken by one 256 KiB warning";
    std::cout << "project id of '" << unit << "': resident MiB +" << grown << " at the highest\n";
  }
}

TEST_F(Hostile, OversizedQueriesCostLittleMemory) {
  service_->Start();
  const pid_t pid = service_->Pid();
  // Warm up: one connection through every step.
  {
    auto c = Subscribe("message", "admin", R"({"all":true})");
    EXPECT_EQ(Untimed(PublishUntilFrame(*c, {"message", project_, "x"},
                                        R"({"id":"w","messageType":"n","user":[{"id":"admin","name":"A"}]})"))["code"],
              200);
  }
  const std::size_t baseline = Rss(pid);
  ASSERT_GT(baseline, 0u);

  RssPeak sampled(pid);

  // A valid list of 15 MB, and one just under the size that does not end.
  std::string huge = R"({"type":"q","data":[)";
  while (huge.size() < 15u * 1024 * 1024) huge += "1,";
  huge += "1]}";
  std::string unfinished = R"({"type":"q","data":[)";
  while (unfinished.size() < kQueryLimit - 4) unfinished += "1,";
  unfinished += "1";

  const std::string over = "获取发送过来的请求参数失败:websocket请求参数超过" + std::to_string(kQueryLimit) + "字节";
  struct Case {
    const char* name;
    std::string token;
    const std::string* frame;
    Value want;  // null: a query error that says the text does not decode
    tests::ws::Headers headers = {};
  };
  const std::vector<Case> cases = {
      // (A token that fails its check is refused before the upgrade by the
      // token middleware, which a header without "Bearer " makes skip it.)
      {"no valid token, 15 MB", Bearer("not-a-token"), &huge, ErrorFrame("query", over), {{"Authorization", "Basic x"}}},
      {"a valid token, 15 MB", Bearer(System::Token("admin")), &huge, ErrorFrame("query", over)},
      {"a valid token, a query under the size that does not decode", Bearer(System::Token("admin")), &unfinished,
       Value()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Six clients at once.
    std::vector<Value> got(6);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < got.size(); ++i) {
      senders.emplace_back([&, i] {
        try {
          WsClient c(service_->HttpPort(), Target("message", project_, tc.token), tc.headers);
          c.Send(*tc.frame);
          got[i] = Value::parse(c.Frame());
        } catch (const std::exception& e) {
          got[i] = e.what();
        }
      });
    }
    for (auto& t : senders) t.join();
    for (const Value& frame : got) {
      if (tc.want.is_null()) {
        EXPECT_EQ(frame.value("error", ""), "query") << frame.dump();
        EXPECT_TRUE(frame.value("message", "").starts_with("解序列化发送过来的请求参数失败:")) << frame.dump();
      } else {
        EXPECT_EQ(frame, tc.want);
      }
    }
  }
  const std::size_t peak = sampled.Stop();
  const std::size_t after = Rss(pid);
  std::cout << "RSS: baseline " << baseline / kMiB << " MiB, peak " << peak / kMiB << " MiB, after " << after / kMiB
            << " MiB\n";
  // Six 15 MB frames read whole would be 90 MB before any decoding.
  EXPECT_LT(peak - baseline, 64 * kMiB) << "peak " << peak / kMiB << " MiB, baseline " << baseline / kMiB << " MiB";
  EXPECT_LT(after > baseline ? after - baseline : 0, 32 * kMiB)
      << "after " << after / kMiB << " MiB, baseline " << baseline / kMiB << " MiB";

  // The service serves on.
  auto c = Subscribe("message", "admin", R"({"all":true})");
  EXPECT_EQ(Untimed(PublishUntilFrame(*c, {"message", project_, "x"},
                                      R"({"id":"z","messageType":"n","user":[{"id":"admin","name":"A"}]})"))["code"],
            200);
}

// Oversized "lock" commands, from six sessions at once, cost the service
// little memory and hold up nobody: each is refused once the setting's size
// is in (the rest dropped unkept, nothing decoded, the session ended), and a
// "report" reader of another project gets every event meanwhile, none of
// them given up.
TEST_F(Hostile, OversizedLockCommandsCostLittleMemoryAndDelayNoOtherReader) {
  service_->Start();
  const pid_t pid = service_->Pid();
  const std::string other = project_ + "-other";
  auto reader =
      std::make_unique<WsClient>(service_->HttpPort(), Target("report", other, Bearer(Token("quelt", "", "admin"))));
  ASSERT_EQ(Value::parse(PublishUntilFrame(*reader, {"report", other, "x"}, R"({"id":"w"})"))["data"]["id"], "w");
  // Each lock session seen open, and a command under the size served.
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<WsClient>> lockers;
  for (int i = 0; i < kSessions; ++i) {
    lockers.push_back(Subscribe("lock", "admin", R"({"docId":"d1","op":"query"})"));
    ASSERT_EQ(Next(*lockers.back())["data"]["docId"], "d1");
  }
  lockers[0]->Send(R"({"type":"cmd","data":{"docId":"d1","op":"lock"}})");
  for (auto& c : lockers) ASSERT_EQ(Next(*c)["data"]["lock"], true);
  lockers[0]->Send(R"({"type":"cmd","data":{"docId":"d1","op":"unlock"}})");
  for (auto& c : lockers) ASSERT_EQ(Next(*c)["data"]["lock"], false);

  const std::size_t baseline = Rss(pid);
  ASSERT_GT(baseline, 0u);
  RssPeak sampled(pid);

  // A lock command padded to just under the websocket library's own limit.
  std::string huge = R"({"type":"cmd","data":{"docId":"d1","op":"lock","pad":[{})";
  while (huge.size() < 16u * 1024 * 1024 - 64) huge += ",{}";
  huge += "]}}";

  // The other project's events, each stamped with its publication, while
  // the commands come in; read as they come.
  std::atomic<bool> sent{false};
  std::atomic<bool> publishing{true};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    // Until the commands are answered, then ten more.
    for (int more = 10; more > 0; more -= sent ? 1 : 0) {
      Publish({"report", other, "x"},
              R"({"id":"e)" + std::to_string(published) + "@" + std::to_string(NowMs()) + R"("})");
      ++published;
      std::this_thread::sleep_for(50ms);
    }
    publishing = false;
  });
  std::vector<std::string> events;
  std::int64_t latest = 0;
  std::thread taker([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((publishing || static_cast<int>(events.size()) < published) && std::chrono::steady_clock::now() < deadline) {
      std::string text;
      if (reader->Read(text, 1s) != WsClient::Got::kFrame) continue;
      // A report carries its id alone: "e<n>@<published, ms>".
      const std::string id = Value::parse(text)["data"].value("id", "");
      const std::size_t at = id.find('@');
      if (at == std::string::npos) continue;  // a copy of the first event
      events.push_back(id.substr(0, at));
      latest = std::max(latest, NowMs() - static_cast<std::int64_t>(std::stoll(id.substr(at + 1))));
    }
  });

  std::vector<Value> got(kSessions);
  std::vector<char> closed(kSessions);  // not vector<bool>: one writer each
  std::vector<std::thread> senders;
  for (int i = 0; i < kSessions; ++i) {
    senders.emplace_back([&, i] {
      try {
        lockers[i]->Send(huge);
        // The sessions refused before this one leave the document: their
        // state frames may come first.
        for (int frames = 0; frames < kSessions && !got[i].contains("error"); ++frames) {
          got[i] = Value::parse(lockers[i]->Frame());
        }
        closed[i] = lockers[i]->ClosedByServer();
      } catch (const std::exception& e) {
        got[i] = e.what();
      }
    });
  }
  for (auto& t : senders) t.join();
  sent = true;
  publisher.join();
  taker.join();
  const std::size_t peak = sampled.Stop();
  const std::size_t after = Rss(pid);
  std::cout << "RSS: baseline " << baseline / kMiB << " MiB, peak " << peak / kMiB << " MiB, after " << after / kMiB
            << " MiB; the other project's " << events.size() << " of " << published << " events, the latest " << latest
            << " ms after its publication\n";

  const std::string over = "获取发送过来的请求参数失败:websocket请求参数超过" + std::to_string(kQueryLimit) + "字节";
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(got[i], ErrorFrame("query", over)) << "session " << i;
    EXPECT_TRUE(closed[i]) << "session " << i << " stayed open";
  }
  // Every event of the other project, in order: none given up.
  std::vector<std::string> want;
  for (int i = 0; i < published; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(events, want);
  // Six commands decoded whole took gigabytes, and most of it stayed.
  EXPECT_LT(peak - baseline, 64 * kMiB) << "peak " << peak / kMiB << " MiB, baseline " << baseline / kMiB << " MiB";
  EXPECT_LT(after > baseline ? after - baseline : 0, 32 * kMiB)
      << "after " << after / kMiB << " MiB, baseline " << baseline / kMiB << " MiB";

  // Nothing of them was done: the document is not locked, and gone with its
  // last viewer; a new session serves on.
  auto locker = Subscribe("lock", "admin", R"({"docId":"d1","op":"query"})");
  const Value state = Next(*locker);
  EXPECT_EQ(state["data"]["docId"], "d1");
  EXPECT_EQ(state["data"]["lock"], false);
  EXPECT_TRUE(service_->Running()) << service_->LogTail();
}

}  // namespace
