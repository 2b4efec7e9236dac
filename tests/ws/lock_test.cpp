// The "lock" kind from outside: several real websocket clients on one
// service (real HTTP server and endpoint, Redis for the tokens) open
// documents, take and release their locks, switch and leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/locks/lock_docs.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "tests/support/frozen.h"
#include "tests/support/servers.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
using namespace tests::ws;
using service::json::Value;
using namespace std::chrono_literals;

constexpr char kKeepAlive[] = "client send keeplive message!";

std::string Query(const std::string& doc, const std::string& op = "query") {
  return service::json::Marshal(Value{{"docId", doc}, {"op", op}});
}
// A later command, in its envelope.
std::string Cmd(const std::string& op, const std::string& doc) {
  return service::json::Marshal(Value{{"type", "lock"}, {"data", {{"docId", doc}, {"op", op}}}});
}

// A lock client of `user` that opens `doc` (its first command in the URL).
std::unique_ptr<WsClient> Open(Service& s, const std::string& project, const std::string& user,
                               const std::string& doc) {
  return std::make_unique<WsClient>(s.Port(), Target("lock", project, Bearer(s.Token(project, user)), Query(doc)));
}

// The state frame; viewUsers in any order (the order is not part of it).
Value State(const std::string& doc, std::vector<std::string> viewUsers, const Value& lockUser = Value::object()) {
  std::sort(viewUsers.begin(), viewUsers.end());
  return Value{{"code", 200},
               {"data", {{"docId", doc}, {"lock", !lockUser.empty()}, {"lockUser", lockUser}, {"viewUsers", viewUsers}}}};
}
Value Holder(const std::string& user, const std::string& session) {
  return Value{{"sessionId", session}, {"userId", user}};
}

// The next frame, with "viewUsers" sorted.
Value Next(WsClient& c) {
  Value v = c.ReadJSON();
  if (v.contains("data") && v["data"].is_object() && v["data"].contains("viewUsers")) {
    auto& users = v["data"]["viewUsers"];
    std::sort(users.begin(), users.end());
  }
  return v;
}

api::DocLocks& Locks(Service& s) { return *static_cast<api::WebsocketService&>(s.Websocket()).Locks(); }

bool StateGone(Service& s, const std::string& project, const std::string& doc) {
  try {
    Locks(s).Get(project, doc);
  } catch (const std::runtime_error& e) {
    return std::string(e.what()) == "未找到";
  }
  return false;
}

// Waits (bounded) until the document has no state; the store tells nobody,
// so this polls.
bool WaitStateGone(Service& s, const std::string& project, const std::string& doc) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!StateGone(s, project, doc)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The lock holder's session id, from a frame of the locked state.
std::string HolderSession(const Value& frame) {
  const std::string id = frame.at("data").at("lockUser").at("sessionId").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  return id;
}

// Three editors on one document: joins answered to the joiner alone,
// refusals to the requester alone, every change seen by all, in order.
TEST(LockKind, ThreeClientsOpenLockUnlockAndLeaveOneDocument) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock");
  const std::string d = "doc-1";

  auto a = Open(s, p, "u1", d);
  EXPECT_EQ(Next(*a), State(d, {"u1"}));
  auto b = Open(s, p, "u2", d);
  EXPECT_EQ(Next(*b), State(d, {"u1", "u2"}));
  // The third takes its first command from the first frame.
  auto c = std::make_unique<WsClient>(s.Port(), Target("lock", p, Bearer(s.Token(p, "u3"))));
  c->Send(Cmd("query", d));
  EXPECT_EQ(Next(*c), State(d, {"u1", "u2", "u3"}));

  const std::vector<std::string> all{"u1", "u2", "u3"};
  a->Send(Cmd("lock", d));
  // The joins were not broadcast: a's next frame is the lock.
  const Value locked = Next(*a);
  const std::string sa = HolderSession(locked);
  EXPECT_EQ(locked, State(d, all, Holder("u1", sa)));
  EXPECT_EQ(Next(*b), locked);
  EXPECT_EQ(Next(*c), locked);

  b->Send(Cmd("lock", d));
  EXPECT_EQ(Next(*b), ErrorFrame("lock", "文档已锁"));
  a->Send(Cmd("lock", d));
  EXPECT_EQ(Next(*a), ErrorFrame("lock", "文档已锁")) << "the holder's second lock";
  b->Send(Cmd("unlock", d));
  EXPECT_EQ(Next(*b), ErrorFrame("unlock", "不能解锁其他用户的锁"));

  a->Send(Cmd("unlock", d));
  for (WsClient* x : {a.get(), b.get(), c.get()}) EXPECT_EQ(Next(*x), State(d, all));
  b->Send(Cmd("unlock", d));
  EXPECT_EQ(Next(*b), ErrorFrame("unlock", "文档未锁"));

  // b takes the lock; the holder leaves: the others see it released.
  b->Send(Cmd("lock", d));
  const Value byB = Next(*a);
  const std::string sb = HolderSession(byB);
  EXPECT_EQ(byB, State(d, all, Holder("u2", sb)));
  EXPECT_EQ(Next(*b), byB);
  EXPECT_EQ(Next(*c), byB);
  b.reset();
  EXPECT_EQ(Next(*a), State(d, {"u1", "u3"}));
  EXPECT_EQ(Next(*c), State(d, {"u1", "u3"}));

  // A viewer that leaves without the lock is broadcast too.
  c.reset();
  EXPECT_EQ(Next(*a), State(d, {"u1"}));
  a->Send(Cmd("lock", d));
  EXPECT_EQ(Next(*a), State(d, {"u1"}, Holder("u1", sa)));

  // The last viewer leaves: the state goes, lock and all.
  a.reset();
  ASSERT_TRUE(WaitStateGone(s, p, d)) << "the document's state outlived its last viewer";
  auto late = Open(s, p, "u4", "doc-2");
  EXPECT_EQ(Next(*late), State("doc-2", {"u4"}));
  late->Send(Cmd("lock", d));
  EXPECT_EQ(Next(*late), ErrorFrame("lock", "未找到文档状态"));
  late->Send(Cmd("unlock", d));
  EXPECT_EQ(Next(*late), ErrorFrame("unlock", "未找到文档状态"));
}

TEST(LockKind, SwitchingReleasesTheOldDocumentFirst) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock-switch");
  auto a = Open(s, p, "u1", "A");
  EXPECT_EQ(Next(*a), State("A", {"u1"}));
  auto b = Open(s, p, "u2", "A");
  EXPECT_EQ(Next(*b), State("A", {"u1", "u2"}));
  a->Send(Cmd("lock", "A"));
  const std::string sa = HolderSession(Next(*a));
  EXPECT_EQ(Next(*b), State("A", {"u1", "u2"}, Holder("u1", sa)));

  // The same document again: nothing changes, the state goes to a alone.
  a->Send(Cmd("query", "A"));
  EXPECT_EQ(Next(*a), State("A", {"u1", "u2"}, Holder("u1", sa)));

  a->Send(Cmd("query", "B"));
  EXPECT_EQ(Next(*b), State("A", {"u2"})) << "A's viewers see the switch, unlocked";
  EXPECT_EQ(Next(*a), State("B", {"u1"}));
  // A session locks only the document it has open.
  a->Send(Cmd("lock", "A"));
  EXPECT_EQ(Next(*a), ErrorFrame("lock", "未找到文档状态"));
  b->Send(Cmd("lock", "A"));
  const Value byB = Next(*b);
  EXPECT_EQ(byB, State("A", {"u2"}, Holder("u2", HolderSession(byB))));
}

TEST(LockKind, ViewUsersNameEachUserOnceAndProjectsKeepTheirOwnDocuments) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock-users");
  const std::string q = Unique("lock-users-other");
  auto a1 = Open(s, p, "u1", "d");
  EXPECT_EQ(Next(*a1), State("d", {"u1"}));
  auto a2 = Open(s, p, "u1", "d");
  EXPECT_EQ(Next(*a2), State("d", {"u1"})) << "two sessions of one user count once";
  auto other = Open(s, q, "u9", "d");
  EXPECT_EQ(Next(*other), State("d", {"u9"})) << "the same id in another project is another document";

  other->Send(Cmd("lock", "d"));
  const Value inQ = Next(*other);
  EXPECT_EQ(inQ, State("d", {"u9"}, Holder("u9", HolderSession(inQ))));
  a2->Send(Cmd("lock", "d"));  // not refused: q's lock is not p's
  const Value inP = Next(*a1);
  EXPECT_EQ(inP, State("d", {"u1"}, Holder("u1", HolderSession(inP))));
  EXPECT_EQ(Next(*a2), inP);

  // One session of u1 leaves; the other still has it open.
  a2.reset();
  EXPECT_EQ(Next(*a1), State("d", {"u1"}));
}

// Frames that are not commands: what is refused keeps the connection, what
// cannot be read as a command ends it.
TEST(LockKind, FramesThatAreNotCommands) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock-frames");
  auto a = Open(s, p, "u1", "d");
  EXPECT_EQ(Next(*a), State("d", {"u1"}));

  struct Refused {
    std::string frame;
    std::string message;
  };
  const std::vector<Refused> refused{
      {Cmd("Lock", "d"), "websocket请求参数不支持:Lock"},
      {Cmd("delete", "d"), "websocket请求参数不支持:delete"},
      {R"({"type":"lock"})", "websocket请求参数不支持:"},
      {R"({"type":"lock","data":null})", "websocket请求参数不支持:"},
      {Cmd("query", ""), "websocket请求参数不支持:query"},
  };
  for (const Refused& r : refused) {
    a->Send(kKeepAlive);  // answered by nothing: the refusal is the next frame
    a->Send(r.frame);
    EXPECT_EQ(Next(*a), ErrorFrame("query", r.message)) << r.frame;
  }
  a->Send(Cmd("query", "d"));
  EXPECT_EQ(Next(*a), State("d", {"u1"})) << "the connection should have stayed open";

  struct Ending {
    std::string frame;
    std::string prefix;
  };
  const std::vector<Ending> ending{
      {std::string(kKeepAlive) + "\n", "解序列化发送过来的请求参数失败:"},
      {"CLIENT SEND KEEPLIVE MESSAGE!", "解序列化发送过来的请求参数失败:"},
      {"[1,2]", "解序列化发送过来的请求参数失败:"},
      {R"({"type":"lock","data":5})", "websocket请求参数解序列化失败:"},
      {R"({"type":"lock","data":{"docId":7,"op":"lock"}})", "websocket请求参数解序列化失败:"},
  };
  for (const Ending& e : ending) {
    const std::string project = Unique("lock-ending");
    auto c = Open(s, project, "u1", "d");
    EXPECT_EQ(Next(*c), State("d", {"u1"}));
    c->Send(e.frame);
    const Value got = Next(*c);
    EXPECT_EQ(got["error"], "query") << e.frame;
    EXPECT_TRUE(got["message"].get<std::string>().starts_with(e.prefix)) << e.frame << ": " << got.dump();
    EXPECT_TRUE(c->ClosedByServer()) << e.frame;
    EXPECT_TRUE(WaitStateGone(s, project, "d")) << "the ended session still has its document";
  }
}

TEST(LockKind, TheFirstCommandMustOpenADocument) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock-first");
  struct Case {
    std::string query;
    std::string message;  // a prefix when it ends with ':'
  };
  const std::vector<Case> cases{
      {Query("d", "lock"), "websocket请求参数不支持:lock"},
      {Query("d", "unlock"), "websocket请求参数不支持:unlock"},
      {Query("", "query"), "websocket请求参数不支持:query"},
      {"not json", "websocket请求参数解序列化失败:"},
  };
  for (const Case& tc : cases) {
    WsClient c(s.Port(), Target("lock", p, Bearer(s.Token(p, "u1")), tc.query));
    const Value got = c.ReadJSON();
    EXPECT_EQ(got["error"], "query") << tc.query;
    EXPECT_TRUE(got["message"].get<std::string>().starts_with(tc.message)) << tc.query << ": " << got.dump();
    if (!tc.message.ends_with(':')) {
      EXPECT_EQ(got["message"], tc.message);
    }
    EXPECT_TRUE(c.ClosedByServer()) << tc.query;
  }
  EXPECT_TRUE(StateGone(s, p, "d"));
}

// The token is checked at every frame, keep-alives included: a revoked one
// ends the session, and its lock with it. A keep-alive waits for no round:
// the answer that has come serves it, and a later frame finds the refusal.
TEST(LockKind, ARevokedTokenEndsTheSessionAtItsNextFrame) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("lock-token");
  const std::string token = s.Token(p, "u1");
  WsClient a(s.Port(), Target("lock", p, Bearer(token), Query("d")));
  EXPECT_EQ(Next(a), State("d", {"u1"}));
  auto b = Open(s, p, "u2", "d");
  EXPECT_EQ(Next(*b), State("d", {"u1", "u2"}));
  a.Send(Cmd("lock", "d"));
  const Value locked = Next(a);
  EXPECT_EQ(Next(*b), locked);

  const std::string revoked = RevocationError(s, token);
  ASSERT_FALSE(revoked.empty()) << "the token authority still accepts the revoked token";
  // The keep-alive passes on the answer that came before; the command
  // after it waits for a round of its own, which refuses the token.
  a.Send(kKeepAlive);
  a.Send(Cmd("unlock", "d"));
  EXPECT_EQ(Next(a), ErrorFrame("user", "获取当前用户ID失败:" + revoked));
  EXPECT_TRUE(a.ClosedByServer());
  EXPECT_EQ(Next(*b), State("d", {"u2"})) << "the revoked session's lock should be released";
}

// Redis frozen (every process of it stopped) under two editors of one
// document: the token of a frame cannot be checked, and that ends nothing.
// The holder's keep-alive passes, its command is refused with its error
// frame and done when sent again once Redis answers, and the lock stays
// with it all the while: the other viewer hears of no change in between.
// Meanwhile a new client is answered within 3 s (refused, its token cannot
// be checked), and a "time" client gets its frame at once.
TEST(LockKind, AFrozenTokenStoreEndsNoSessionAndFreesNoLock) {
  REQUIRE_SERVERS();
  VESPRIN_OWN_SERVER(own, "redis");
  Service s(Unique("lock-frozen"), {}, nullptr, nullptr, nullptr, nullptr, &own->Info());
  const std::string p = Unique("lock-frozen");
  auto a = Open(s, p, "u1", "d");
  EXPECT_EQ(Next(*a), State("d", {"u1"}));
  auto b = Open(s, p, "u2", "d");
  EXPECT_EQ(Next(*b), State("d", {"u1", "u2"}));
  a->Send(Cmd("lock", "d"));
  const Value locked = Next(*a);
  ASSERT_EQ(locked["data"]["lock"], true) << locked.dump();
  EXPECT_EQ(Next(*b), locked);
  const std::string newcomer = Bearer(s.Token(p, "u3"));

  using Clock = std::chrono::steady_clock;
  const std::string unchecked = "当前用户的令牌未能及时检查,指令未执行,请重试:";
  {
    tests::support::Frozen frozen(own->Pid());
    a->Send(kKeepAlive);
    a->Send(Cmd("unlock", "d"));
    const auto sent = Clock::now();
    const Value refused = Next(*a);
    const auto took = Clock::now() - sent;
    EXPECT_EQ(refused["error"], "unlock") << refused.dump();
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with(unchecked)) << refused.dump();
    // Two frames, each checked by a round of its own (1 s on a frozen store).
    EXPECT_LT(took, 5s) << "the command waited for the frozen store";

    const auto opened = Clock::now();
    EXPECT_THROW(WsClient(s.Port(), Target("lock", p, newcomer, Query("d"))), std::runtime_error)
        << "a token that cannot be checked was taken";
    EXPECT_LT(Clock::now() - opened, 3s) << "a new client waited for the frozen store";
    WsClient time(s.Port(), "/core/ws/time");
    std::string text;
    EXPECT_EQ(time.Read(text, 1s), WsClient::Got::kFrame) << "the time client waited";
  }

  // Sent again until Redis answers (its connections may fail once first).
  Value unlocked;
  const auto until = Clock::now() + kWait;
  do {
    a->Send(Cmd("unlock", "d"));
    unlocked = Next(*a);
  } while (unlocked.contains("error") && unlocked["message"].get<std::string>().starts_with(unchecked) &&
           Clock::now() < until);
  EXPECT_EQ(unlocked, State("d", {"u1", "u2"})) << "the session or its lock did not outlive the freeze";
  EXPECT_EQ(Next(*b), unlocked) << "the other viewer saw the lock change hands during the freeze";
}

// A viewer that stops reading gets its frames queued; when its queue
// overflows it is closed. The others are never held up by it: the write
// bound here is far beyond every wait of the test, so a change that waited
// on the stuck socket would stall them.
TEST(LockKind, AStuckViewerIsClosedWithoutDelayingTheOthers) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;
  options.WriteTimeout = 10min;
  options.Threads.LockQueue = 4;
  // Lives for the run, as TheService() does.
  static Service& s = ForTheRun(std::make_unique<Service>(Unique("lock-stuck"), options));
  const std::string p = Unique("lock-stuck");
  // Large frames fill the stuck client's socket after a few changes. The
  // document id is too long for a URL: the first command comes as a frame.
  const std::string d(60000, 'x');
  auto open = [&](const std::string& user) {
    auto c = std::make_unique<WsClient>(s.Port(), Target("lock", p, Bearer(s.Token(p, user))));
    c->Send(Cmd("query", d));
    return c;
  };
  auto a = open("u1");
  EXPECT_EQ(Next(*a), State(d, {"u1"}));
  auto b = open("u2");
  EXPECT_EQ(Next(*b), State(d, {"u1", "u2"}));
  auto stuck = open("stuck");  // never read from here on

  bool stuck_gone = false;
  // Reads a's and b's frames until the one of the change just made;
  // notes the stuck viewer's leave on the way.
  auto expect_change = [&](bool lock) {
    for (WsClient* x : {a.get(), b.get()}) {
      for (;;) {
        const Value f = Next(*x);
        ASSERT_EQ(f["code"], 200) << f.dump().substr(0, 200);
        const auto& users = f["data"]["viewUsers"];
        const bool with_stuck = std::find(users.begin(), users.end(), Value("stuck")) != users.end();
        if (!with_stuck) stuck_gone = true;
        if (f["data"]["lock"] == lock) break;
      }
    }
  };
  for (int i = 0; i < 40; ++i) {
    a->Send(Cmd("lock", d));
    expect_change(true);
    a->Send(Cmd("unlock", d));
    expect_change(false);
  }
  // The stuck viewer overflowed long before: its leave reached the others.
  if (!stuck_gone) {
    b->Send(Cmd("query", d));
    const Value f = Next(*b);
    EXPECT_EQ(f, State(d, {"u1", "u2"})) << "the stuck viewer is still among the viewers";
  }
  EXPECT_TRUE(stuck->ClosedByServer()) << "the stuck viewer was not closed";
}

}  // namespace

namespace {

// A viewer whose socket is full while changes keep coming is behind: it is
// closed once a write of its has waited the behind limit, long before its
// queue or the write bound would close it.
TEST(LockKind, AViewerThatFallsBehindIsClosedBeforeItsQueueFills) {
  REQUIRE_SERVERS();
  api::WebsocketOptions options;
  options.WriteTimeout = 10min;
  options.Threads.LockQueue = 1000000;
  options.Delivery.BehindLimit = 1s;
  static Service& s = ForTheRun(std::make_unique<Service>(Unique("lock-behind"), options));
  const std::string p = Unique("lock-behind");
  const std::string d(60000, 'y');
  auto open = [&](const std::string& user, int receive_buffer) {
    auto c = std::make_unique<WsClient>(s.Port(), Target("lock", p, Bearer(s.Token(p, user))), Headers{},
                                        receive_buffer);
    c->Send(Cmd("query", d));
    return c;
  };
  auto a = open("u1", 0);
  EXPECT_EQ(Next(*a), State(d, {"u1"}));
  auto stuck = open("stuck", 4096);  // never read from here on

  bool stuck_seen = false;
  bool stuck_gone = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!stuck_gone && std::chrono::steady_clock::now() < deadline) {
    for (const char* op : {"lock", "unlock"}) {
      a->Send(Cmd(op, d));
      for (;;) {
        const Value f = Next(*a);
        ASSERT_EQ(f["code"], 200) << f.dump().substr(0, 200);
        const auto& users = f["data"]["viewUsers"];
        const bool with_stuck = std::find(users.begin(), users.end(), Value("stuck")) != users.end();
        stuck_seen = stuck_seen || with_stuck;
        if (stuck_seen && !with_stuck) stuck_gone = true;
        if (f["data"]["lock"] == (std::string(op) == "lock")) break;
      }
    }
  }
  EXPECT_TRUE(stuck_seen) << "the second viewer never joined";
  EXPECT_TRUE(stuck_gone) << "the viewer that fell behind is still among the viewers";
  EXPECT_TRUE(stuck->ClosedByServer()) << "the viewer that fell behind was not closed";
}

}  // namespace
