// The platform connections against fake services registered in a real etcd:
// discovery by name, node filters, health, joins and leaves, the access
// token on every call, and the REST client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>

#include "api/api.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/auth/auth.h"
#include "apiclient/conn/balancer.h"
#include "apiclient/core/client.h"
#include "apiclient/quelt/client.h"
#include "core/core.pb.h"
#include "service/etcd/registry.h"
#include "service/json/json.h"
#include "tests/apiclient/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/require.h"

namespace tests::platform {
namespace {

namespace ac = ::apiclient;
using support::FakePlatformService;
using support::FakeReply;

// The success envelope. The result travels as JSON text inside the message, so a caller passes a
// string that is itself valid JSON. Leaving the status unset gives a refusal instead, which the
// token failure cases below rely on.
api::Response Ok(const std::string& result = "{}") {
  api::Response r;
  r.set_status(true);
  r.set_result(result);
  return r;
}

// Pastes the token into the JSON unescaped, so it must hold no quote or backslash. The expiry is
// in seconds on the token client's clock. The default is far in the future, so a test that doesn't
// set an expiry sees one fetch however many calls it makes.
FakeReply TokenReply(const std::string& token, long expires = 4102444800) {
  return FakeReply::Of(Ok(R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(expires) +
                          R"(,"accessToken":")" + token + R"("})"));
}

constexpr const char* kQuery = "/core.TableDataService/Query";
constexpr const char* kGetToken = "/core.AppService/GetToken";

// The token client and the two holders over the test's etcd, as the API
// client wires them.
struct Platform {
  // Members are built in this order and destroyed in reverse. The registry is made from *etcd, and
  // the holders are given *registry, so moving either of them below its users would hand out a
  // reference to something not yet built.
  std::unique_ptr<service::etcd::Client> etcd;
  std::unique_ptr<service::etcd::Registry> registry;
  ac::config::Config cfg;
  std::shared_ptr<ac::auth::Client> tokens;
  std::shared_ptr<ac::core::Client> core;
  std::shared_ptr<ac::quelt::Client> quelt;

  // The token client and the holders need each other, so the wiring goes in steps: the token
  // client first, then a credential that looks it up at call time, then the holders that take the
  // credential, and last SetClient, which gives the token client the holders it fetches through.
  // The weak pointer keeps the credential from owning the token client, which would otherwise tie
  // the two sides into an ownership cycle.
  explicit Platform(const support::ServerInfo& server, ac::config::Config config = Config())
      : etcd(EtcdClient(server)), registry(std::make_unique<service::etcd::Registry>(*etcd)), cfg(config) {
    tokens = ac::auth::NewClient(cfg);
    auto cred = ac::auth::NewCustomCredential([w = std::weak_ptr(tokens)] { return w.lock(); });
    quelt = ac::quelt::NewClient(cfg, *registry, cred.Option(), cred.HttpToken());
    core = ac::core::NewClient(cfg, *registry, cred.Option(), cred.HttpToken());
    tokens->SetClient(quelt, core);
  }

  static ac::config::Config Config() {
    ac::config::Config c;
    c.Type = "project";
    c.ProjectId = "p1";
    c.AK = "the-ak";
    c.SK = "the-sk";
    c.Timeout = 10;
    return c;
  }

  // One Query through the core holder; the fake's reply or the failure.
  void Query(grpc::ClientContext* given = nullptr) {
    // A gRPC client context serves one call only, so a fresh one is made whenever the caller gives
    // none. A caller that passes its own must not pass it twice.
    grpc::ClientContext own;
    core->GetTableDataServiceClient().Query(given ? *given : own, core::QueryDataRequest());
  }
};

// A core service that hands out token, answers every other method with
// success, and is registered.
std::unique_ptr<FakePlatformService> RegisteredCore(service::etcd::Client& etcd, const std::string& token = "t") {
  // Programs the fake before registering it, so that a client that discovers the node never meets
  // it without answers. The entry for the token method wins over "*". The caller owns the result,
  // and destroying it takes the node away.
  auto core = std::make_unique<FakePlatformService>("core");
  core->Program(kGetToken, TokenReply(token));
  core->Program("*", FakeReply::Of(Ok()));
  core->Register(etcd);
  return core;
}

// Calls until pred holds for the last call's fake, or about 10 s.
bool CallUntil(Platform& p, const std::function<bool()>& pred) {
  // 200 rounds with 50 ms between them make the 10 s, plus the time the calls themselves take.
  for (int i = 0; i < 200; ++i) {
    // Failure turns an exception into text, which is dropped here: a call that fails while nodes
    // come and go must not end the loop.
    Failure([&] { p.Query(); });
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Two calls in a row tell a cached token from one fetched per call: both must carry tok-1 while
// the fake counts a single GetToken.
TEST(PlatformConnTest, ACallFindsItsServiceAndCarriesTheServiceToken) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned = RegisteredCore(*p.etcd, "tok-1");
  FakePlatformService& core = *owned;

  p.Query();
  p.Query();
  const auto queries = core.Calls(kQuery);
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& call : queries) EXPECT_EQ(call.First("authorization"), "tok-1");
  const auto fetches = core.Calls(kGetToken);
  ASSERT_EQ(fetches.size(), 1u) << "the token is fetched once";
  // The fetch goes out without the header. If it asked the credential for a token like other calls
  // do, getting the first token would already need one.
  EXPECT_EQ(fetches[0].Metadata.count("authorization"), 0u);
  EXPECT_EQ(fetches[0].First("x-request-project"), "p1");
  EXPECT_EQ(fetches[0].Request<api::TokenRequest>().ak(), "the-ak");
  EXPECT_EQ(fetches[0].Request<api::TokenRequest>().sk(), "the-sk");
}

// The user's call comes first, while no token is cached. That makes the empty GetToken list
// meaningful: a fetch made needlessly would show up there.
TEST(PlatformConnTest, TheCallersAuthorizationIsKeptUnlessEmpty) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned = RegisteredCore(*p.etcd, "tok-1");
  FakePlatformService& core = *owned;

  grpc::ClientContext user;
  user.AddMetadata("authorization", "user-token");
  p.Query(&user);
  EXPECT_EQ(core.Calls(kQuery).back().First("authorization"), "user-token");
  EXPECT_TRUE(core.Calls(kGetToken).empty()) << "a user's call needs no service token";

  grpc::ClientContext empty;
  // An empty value counts as no authorization at all, so the service token takes its place and is
  // what the server reads first.
  empty.AddMetadata("authorization", "");
  p.Query(&empty);
  EXPECT_EQ(core.Calls(kQuery).back().First("authorization"), "tok-1");
}

TEST(PlatformConnTest, TheTokenIsFetchedAgainFromItsExpirySecondOn) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  // The test's own clock, starting one second before the first token's expiry of 100. It can be
  // moved without waiting for real time to pass.
  std::atomic<std::int64_t> now{99};
  p.tokens->SetClock([&] { return now.load(); });
  FakePlatformService core("core");
  core.Program(kGetToken, TokenReply("tok-1", 100));
  core.Program("*", FakeReply::Of(Ok()));
  core.Register(*p.etcd);

  p.Query();
  p.Query();
  EXPECT_EQ(core.Calls(kGetToken).size(), 1u);
  // The expiry second itself already counts as expired: at 99 tok-1 is reused, at 100 it is
  // fetched again.
  now = 100;
  core.Program(kGetToken, TokenReply("tok-2", 200));
  p.Query();
  EXPECT_EQ(core.Calls(kGetToken).size(), 2u);
  EXPECT_EQ(core.Calls(kQuery).back().First("authorization"), "tok-2");

  // Without an expiry a token serves one call.
  core.Program(kGetToken, FakeReply::Of(Ok(R"({"accessToken":"tok-3"})")));
  // 300 is past tok-2's expiry of 200, so the first of the two calls must fetch. As tok-3 has no
  // expiry the second fetches as well, which takes the count from 2 to 4.
  now = 300;
  p.Query();
  p.Query();
  EXPECT_EQ(core.Calls(kGetToken).size(), 4u);
}

// Each case breaks the token at a different stage: the configured kind, the service's answer, the
// call itself, or the parsing of the result. In each the Query must fail as Unauthenticated and
// never reach the fake.
TEST(PlatformConnTest, ATokenFailureFailsTheCallBeforeItIsSent) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  struct Case {
    const char* name;
    std::string type;
    FakeReply token;
    std::string text;
  };
  // The status stays false, which makes this a refusal. Its info and detail end up joined by a
  // space, as "i d".
  api::Response refused;
  refused.set_info("i");
  refused.set_detail("d");
  const Case cases[] = {
      {"kind in another case", "Tenant", TokenReply("t"), "未知ak、sk类型"},
      {"no kind", "", TokenReply("t"), "未知ak、sk类型"},
      {"refused", "project", FakeReply::Of(refused), "响应token不成功, i d"},
      {"call failed", "project", FakeReply::Status(grpc::StatusCode::INTERNAL, "boom"),
       "请求token错误, rpc error: code = Internal desc = boom"},
      {"result is no token", "project", FakeReply::Of(Ok("[1]")), "解析 token 请求结果错误, "},
  };
  auto etcd_client = EtcdClient(etcd);
  FakePlatformService core("core");
  core.Program("*", FakeReply::Of(Ok()));
  core.Register(*etcd_client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Platform::Config();
    cfg.Type = c.type;
    // A new platform for each case, so that no token or connection is carried over. The fake is
    // shared, and programming it again replaces the answer of the case before.
    Platform p(etcd, cfg);
    core.Program(kGetToken, c.token);
    const std::size_t before = core.Calls(kQuery).size();
    const std::string text = Failure([&] { p.Query(); });
    // rfind with position 0 is a prefix test. The last case needs it, as the parser's own words
    // follow the text given there.
    EXPECT_EQ(text.rfind("rpc error: code = Unauthenticated desc = " + c.text, 0), 0u) << text;
    EXPECT_EQ(core.Calls(kQuery).size(), before) << "the call went out";
  }
}

// The gRPC library aborts the process on a metadata value it cannot carry
// (outside a "-bin" key, anything but printable ASCII): such a call fails
// before it is sent, every byte the library takes goes as it is, and a
// "-bin" key's value travels encoded, whatever its bytes.
TEST(PlatformConnTest, AValueTheMetadataCannotCarryFailsTheCallBeforeItIsSent) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned = RegisteredCore(*p.etcd);
  FakePlatformService& core = *owned;
  const std::string refused =
      R"(rpc error: code = Internal desc = header key "x-request-project" contains value with non-printable ASCII characters)";
  // The counter is an int, since a char could not reach 256 to end the loop.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The byte sits between two letters, so that a space is tested as content and not as padding
    // at an end that might be trimmed. The count-and-char constructor keeps the zero byte, which a
    // C string would cut off.
    const std::string value = "a" + std::string(1, static_cast<char>(b)) + "z";
    grpc::ClientContext context;
    context.AddMetadata("x-request-project", value);
    const std::size_t before = core.Calls(kQuery).size();
    const std::string text = Failure([&] { p.Query(&context); });
    // The printable range runs from space (0x20) to tilde (0x7e), both included. Tab, newline, DEL
    // and every byte from 0x80 on fall in the other branch, so UTF-8 text is refused too.
    if (b >= 0x20 && b <= 0x7e) {
      EXPECT_EQ(text, "");
      ASSERT_EQ(core.Calls(kQuery).size(), before + 1);
      EXPECT_EQ(core.Calls(kQuery).back().First("x-request-project"), value);
    } else {
      EXPECT_EQ(text, refused);
      EXPECT_EQ(core.Calls(kQuery).size(), before) << "the call went out";
    }
  }
  grpc::ClientContext binary;
  // The length is given because the literal starts with a zero byte: 1 + 1 + 1 bytes and 3 for the
  // UTF-8 character make 6.
  const std::string bytes("\0\x7f\xff中", 6);
  binary.AddMetadata("blob-bin", bytes);
  p.Query(&binary);
  EXPECT_EQ(core.Calls(kQuery).back().First("blob-bin"), bytes);
}

// A server takes 8 KiB of a call's headers: a longer list resets the
// connection, and every call on it, another project's too. Such a call
// fails before it is sent, alone: a call in flight beside it is answered.
TEST(PlatformConnTest, MetadataAServerWouldRefuseFailsTheCallAloneBeforeItIsSent) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned = RegisteredCore(*p.etcd);
  FakePlatformService& core = *owned;
  // The other project's calls take a while: they are in flight meanwhile.
  core.Respond(kQuery, [](const support::FakeCall& call) {
    FakeReply reply = FakeReply::Of(Ok());
    if (call.First("x-request-project") == "other") reply.Delay = std::chrono::milliseconds(300);
    return reply;
  });
  p.Query();  // the token and the connection, before the cases
  // The sizes are those of one value, while the limit covers the whole list. That is why 7200 is
  // already refused though it is below 8192: the other headers and the overhead of each entry
  // count as well.
  const struct {
    std::size_t bytes;
    bool sent;
  } cases[] = {{1000, true}, {6000, true}, {7200, false}, {9000, false}, {60000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::future<std::string>> others;
    // Eight calls from another project run on their own threads, each with its own context, and
    // share the connection with the call under test.
    for (int i = 0; i < 8; ++i) {
      others.push_back(std::async(std::launch::async, [&] {
        grpc::ClientContext context;
        context.AddMetadata("x-request-project", "other");
        return Failure([&] { p.Query(&context); });
      }));
    }
    // Waits until a further Query has reached the fake, so that the big call is made while another
    // project's call is being answered. Without it the big call could be over before the others
    // had begun.
    core.WaitForCalls(core.Calls(kQuery).size() + 1, kQuery);
    grpc::ClientContext context;
    const std::string project(c.bytes, 'p');
    context.AddMetadata("x-request-project", project);
    const std::string text = Failure([&] { p.Query(&context); });
    const auto calls = core.Calls(kQuery);
    // Counts by the exact project value. The other project's calls arrive at the same time, so
    // comparing the total before and after would prove nothing.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const support::FakeCall& call) { return call.First("x-request-project") == project; }),
              c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.starts_with("rpc error: code = ResourceExhausted desc = metadata size ")) << text;
      EXPECT_TRUE(text.ends_with(" exceeds the limit of 8192 bytes")) << text;
    }
    // Each get waits for its thread, so no call of this round is left running when the next one
    // starts.
    for (auto& o : others) EXPECT_EQ(o.get(), "") << "another project's call in flight failed";
  }
}

TEST(PlatformConnTest, NodesWhoseMetadataDoesNotFitAreSkipped) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  auto etcd_client = EtcdClient(etcd);
  FakePlatformService a("core"), b("core");
  // Both nodes get the same answers, the token included, because the filter also applies to the
  // token fetch: it must succeed on whichever node a case leaves.
  for (auto* f : {&a, &b}) {
    f->Program(kGetToken, TokenReply("t"));
    f->Program("*", FakeReply::Of(Ok()));
  }
  a.Register(*etcd_client, {{"zone", "a"}});
  b.Register(*etcd_client, {{"zone", "b"}});
  struct Case {
    const char* name;
    std::map<std::string, std::string> global;
    std::map<std::string, std::map<std::string, std::string>> services;
    FakePlatformService* want;
  };
  // The third case shows two rules. The service's own filter replaces the global one, so zone "b"
  // wins over zone "a". And node b fits although it has no "rack" at all: a filter key that a node
  // lacks does not rule it out, only a differing value does.
  const Case cases[] = {
      {"global filter", {{"zone", "a"}}, {}, &a},
      {"an empty service entry falls back to the global one", {{"zone", "a"}}, {{"core", {}}}, &a},
      {"the service's own filter", {{"zone", "a"}}, {{"core", {{"zone", "b"}, {"rack", "1"}}}}, &b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Platform::Config();
    cfg.Metadata = c.global;
    for (const auto& [name, md] : c.services) cfg.Services[name].Metadata = md;
    Platform p(etcd, cfg);
    FakePlatformService* other = c.want == &a ? &b : &a;
    // The fakes live through all the cases, so their counts only grow. What matters is that the
    // unwanted node's count stays put.
    const std::size_t before = other->Calls(kQuery).size();
    // Six calls over two nodes would reach the other one if it were eligible, as calls are spread
    // in turn. A call that found no node would throw and fail the test, so the wanted node is
    // checked too.
    for (int i = 0; i < 6; ++i) p.Query();
    EXPECT_EQ(other->Calls(kQuery).size(), before);
  }
}

TEST(PlatformConnTest, NodesNotServingAreSkippedUntilNoneIsLeft) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned_a = RegisteredCore(*p.etcd);
  auto owned_b = RegisteredCore(*p.etcd);
  FakePlatformService& a = *owned_a;
  FakePlatformService& b = *owned_b;
  // Set before the first call, so the connection never sees b as serving and the counts below can
  // be exact: 0 for b and 6 for a.
  b.SetServing(false);
  for (int i = 0; i < 6; ++i) p.Query();
  EXPECT_TRUE(b.Calls(kQuery).empty());
  EXPECT_EQ(a.Calls(kQuery).size(), 6u);

  a.SetServing(false);
  // Until the health check has told the connection, a call may still pick a
  // and be refused by gRPC's own health state ("backend unhealthy").
  const std::string none = "rpc error: code = Unavailable desc = no_available_node";
  std::string text;
  // Polls for the exact text, since the failure changes from gRPC's own to this one when the last
  // node drops out. It gives up after about 10 s, and the check below then shows the last text
  // seen.
  for (int i = 0; i < 200 && text != none; ++i) {
    text = Failure([&] { p.Query(); });
    if (text != none) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(text, none);
}

TEST(PlatformConnTest, CallsFollowNodesThatJoinAndLeave) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto a = RegisteredCore(*p.etcd);
  // Opens the connection while a is the only node, so b has to be noticed by a connection already
  // in use. It also caches the token, which b is not programmed to hand out.
  p.Query();
  ASSERT_EQ(a->Calls(kQuery).size(), 1u);

  FakePlatformService b("core");
  b.Program("*", FakeReply::Of(Ok()));
  b.Register(*p.etcd);
  ASSERT_TRUE(CallUntil(p, [&] { return !b.Calls(kQuery).empty(); })) << "the new node never got a call";

  // Destroying the fake is how the node leaves. Calls may fail for a moment until the connection
  // has noticed.
  a.reset();
  // The predicate makes a call of its own and holds once that call succeeds. Only then are the
  // five calls counted, and all of them must land on b.
  ASSERT_TRUE(CallUntil(p, [&] { return Failure([&] { p.Query(); }).empty(); }));
  const std::size_t before = b.Calls(kQuery).size();
  for (int i = 0; i < 5; ++i) p.Query();
  EXPECT_EQ(b.Calls(kQuery).size(), before + 5);
}

// The connection is made on first use, so two first calls at the same moment race to create it.
// The two go to different services of the same holder, which must still share one connection.
TEST(PlatformConnTest, ConcurrentFirstCallsShareOneConnection) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  auto owned = RegisteredCore(*p.etcd);
  FakePlatformService& core = *owned;
  // A starting gate: both threads block on the shared future until set_value releases them
  // together, which makes the overlap likely.
  std::promise<void> go;
  auto start = go.get_future().share();
  auto data = std::async(std::launch::async, [&] {
    start.wait();
    grpc::ClientContext c;
    p.core->GetTableDataServiceClient().Query(c, core::QueryDataRequest());
  });
  auto users = std::async(std::launch::async, [&] {
    start.wait();
    grpc::ClientContext c;
    p.core->GetUserServiceClient().Get(c, api::GetOrDeleteRequest());
  });
  go.set_value();
  // get also rethrows what its thread threw, so a failed call fails the test here.
  data.get();
  users.get();
  const auto q = core.Calls(kQuery);
  const auto g = core.Calls("/core.UserService/Get");
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(g.size(), 1u);
  // The peer is the client's end of the connection with its port, so equal values mean that both
  // calls came over the same one.
  EXPECT_EQ(q[0].Peer, g[0].Peer) << "two connections were made";
}

TEST(PlatformConnTest, UnaryCallsGetTheTimeoutAsDeadline) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  auto cfg = Platform::Config();
  // Zero means not set, and the default of 60 s applies.
  cfg.Timeout = 0;
  Platform p(etcd, cfg);
  FakePlatformService core("core");
  core.Register(*p.etcd);
  auto conn = ac::conn::CreateConn("core", cfg, *p.registry, {});
  grpc::ClientContext c;
  const auto before = std::chrono::system_clock::now();
  // Pick is called directly and no request is sent. It chooses a node and writes the deadline into
  // the context, which is then read back.
  conn->Pick(kQuery, c, false);
  // The deadline was computed at some moment between the two clock readings, so it must lie
  // between the first plus 60 s and the second plus 60 s. That needs no tolerance, however slow
  // the machine is.
  EXPECT_GE(c.deadline(), before + std::chrono::seconds(60));
  EXPECT_LE(c.deadline(), std::chrono::system_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(ac::conn::WithDefaults(cfg).Limit, 100);
}

TEST(PlatformConnTest, EachConnectionUsesASubsetOf25Instances) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  // The process id keeps runs that share an etcd from seeing each other's instances.
  const std::string name = "many-" + std::to_string(getpid());
  for (int i = 0; i < 30; ++i) {
    // The instances are written straight to etcd under the registry's key layout. No server stands
    // behind them, which is enough because only the node lists are looked at.
    service::etcd::ServiceInstance instance;
    instance.ID = std::to_string(i);
    instance.Name = name;
    instance.Endpoints = {"grpc://127.0.0.1:" + std::to_string(1000 + i),
                          "http://127.0.0.1:" + std::to_string(2000 + i)};
    p.etcd->Put(service::context::Background(), "/microservices/" + name + "/" + instance.ID,
                service::json::Marshal(instance));
  }
  // A set ignores the order of the nodes and drops duplicates, so its size is the number of
  // different instances.
  auto addresses = [](const std::vector<ac::filter::Node>& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes) out.insert(n.Address);
    return out;
  };
  auto one = ac::conn::CreateConn(name, p.cfg, *p.registry, {});
  auto two = ac::conn::CreateConn(name, p.cfg, *p.registry, {});
  auto rest = ac::conn::CreateRestConn(name, p.cfg, *p.registry, {});
  EXPECT_EQ(addresses(one->Nodes()).size(), 25u);
  EXPECT_EQ(addresses(rest->Nodes()).size(), 25u);
  EXPECT_EQ(addresses(rest->Nodes()).begin()->substr(0, 12), "127.0.0.1:20") << "REST takes the http endpoints";
  // There are 142506 ways to pick 25 of 30, so two random draws that match by chance are very
  // unlikely.
  EXPECT_NE(addresses(one->Nodes()), addresses(two->Nodes())) << "every connection draws its own subset";
  p.etcd->DeletePrefix(service::context::Background(), "/microservices/" + name + "/");
}

// A loopback port that takes connections (the kernel's backlog) and never
// answers: a gRPC channel to it stays connecting.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(port_, "silent listener")) {}
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }
  // Whether a connection came within timeout.
  bool WaitForConnection(std::chrono::milliseconds timeout) const {
    // A listening socket becomes readable when a connection waits to be accepted. It is never
    // accepted here, so the answer stays true once a client has come. A timeout (0) and an error
    // (-1) both give false.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  // Must stay above fd_. Members are initialised in the order they are declared: first this zero,
  // then fd_, whose initialiser stores the chosen port here. The other way round the zero would
  // overwrite the port.
  int port_ = 0;
  const int fd_;
};

TEST(PlatformConnTest, ACallWaitingForAConnectingInstanceEndsWhenItsContextIsCancelled) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  SilentListener silent;
  const std::string name = "silent-" + std::to_string(getpid());
  service::etcd::ServiceInstance instance;
  instance.ID = "1";
  instance.Name = name;
  instance.Endpoints = {"grpc://127.0.0.1:" + std::to_string(silent.Port())};
  p.etcd->Put(service::context::Background(), "/microservices/" + name + "/1", service::json::Marshal(instance));
  auto conn = ac::conn::CreateConn(name, p.cfg, *p.registry, {});

  auto [ctx, cancel] = service::context::Background().WithCancel();
  grpc::ClientContext c;
  // Ties the gRPC context to ctx, so that cancel reaches the waiting call. The result is kept in a
  // variable to live as long as the call does.
  const auto link = ac::apicontext::FillClientContext(ctx, c);
  auto pick = std::async(std::launch::async, [&] { return Failure([&] { conn->Pick(kQuery, c, false); }); });
  // Makes sure that the pick is already waiting on the connection when cancel comes. Cancelling
  // sooner would only test a context that was cancelled from the start.
  EXPECT_TRUE(silent.WaitForConnection(std::chrono::seconds(10))) << "the call never tried the instance";
  cancel();
  // Without the cancellation the wait lasts the 10 s timeout of the settings.
  EXPECT_EQ(pick.get(), "rpc error: code = Canceled desc = context canceled");
  p.etcd->DeletePrefix(service::context::Background(), "/microservices/" + name + "/");
}

// An etcd client that reaches no server: every operation fails.
class NoEtcd : public service::etcd::Client {};

TEST(PlatformConnTest, ACreationFailureIsReportedOnEveryAttempt) {
  NoEtcd none;
  service::etcd::Registry registry(none);
  auto cfg = Platform::Config();
  // Succeeds although etcd can't be reached: the holder connects on first use, so the failure
  // belongs to the getters below.
  auto core = ac::core::NewClient(cfg, registry, {}, {});
  testing::internal::CaptureStderr();
  // Two attempts, because a failed creation must not be remembered as done: the second has to try
  // again and report the same error, not return an empty client.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string text = Failure([&] { core->GetTableDataServiceClient(); });
    EXPECT_EQ(text.rfind("grpc.Dial error: ", 0), 0u) << text;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // The log line prints the settings, so the masked key is looked for as well as the absence of
  // both real ones.
  EXPECT_NE(log.find("core grpc client cc, {"), std::string::npos) << log;
  EXPECT_NE(log.find("SK:******"), std::string::npos) << log;
  EXPECT_EQ(log.find("the-sk"), std::string::npos) << "a secret was logged: " << log;
  EXPECT_EQ(log.find("the-ak"), std::string::npos) << "a secret was logged: " << log;
  EXPECT_EQ(Failure([&] { core->GetRestClient(); }).rfind("rest error: ", 0), 0u);
  EXPECT_FALSE(core->conn());
  // Unlike the core holder, this one connects while it is being created, so NewClient itself
  // throws.
  const std::string algorithm = Failure([&] { ac::algorithm::NewClient(cfg, registry, {}, {}); });
  EXPECT_EQ(algorithm.rfind("rest error: ", 0), 0u) << "the REST client comes first: " << algorithm;
}

TEST(PlatformConnTest, RestCallsCarryTheServiceTokenAndRequestType) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  // The REST calls need a gRPC node too, since their token is fetched over gRPC.
  FakePlatformService grpc_core("core");
  grpc_core.Program(kGetToken, TokenReply("tok-1"));
  grpc_core.Register(*p.etcd);
  FakeRest rest("core");
  rest.Register(*p.etcd);
  auto client = p.core->GetRestClient();

  ac::conn::Request req;
  req.Path = "/core/t/schema?query=%7B%7D";
  // Headers set on the context are passed on, with one exception: Request-Type is overwritten, so
  // the "user" given here arrives as "service".
  auto ctx = ac::apitransport::NewClientContext(service::context::Background(),
                                                {{{"Request-Type", "user"}, {"X-Extra", "1"}}});
  rest.Reply(200, R"({"a":1})");
  EXPECT_EQ(client->Do(ctx, req).Body, R"({"a":1})");
  auto call = rest.Calls().back();
  EXPECT_EQ(call.RequestLine, "GET /core/t/schema?query=%7B%7D HTTP/1.1");
  EXPECT_EQ(call.Header("Request-Type"), "service");
  // REST puts "Bearer " before the token, while the gRPC calls above carry it bare.
  EXPECT_EQ(call.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(call.Header("X-Extra"), "1");

  auto user = ac::apitransport::NewClientContext(service::context::Background(),
                                                 {{{"Authorization", "Bearer user"}}});
  client->Do(user, req);
  EXPECT_EQ(rest.Calls().back().Header("Authorization"), "Bearer user");

  struct Case {
    int status;
    std::string body;
    bool ok;
    int code;
    std::string message;
  };
  // The border of success is between 299 and 300. A JSON error body supplies the code and the
  // message, but the status comes from the response itself: 404, not the 400 inside the body. A
  // body that is not JSON becomes the message as it is, with code 0.
  const Case cases[] = {
      {299, "{}", true, 0, ""},
      {300, "moved", false, 0, "moved"},
      {404, R"({"code":110050026,"message":"项目对象为空","statusCode":400})", false, 110050026, "项目对象为空"},
      {502, "<html>bad gateway</html>", false, 0, "<html>bad gateway</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    rest.Reply(c.status, c.body, c.ok ? "application/json" : "text/html");
    try {
      client->Do(ctx, req);
      // Both ways out of the call are checked: returning is wrong for a failing status, and
      // throwing is wrong for a successful one.
      EXPECT_TRUE(c.ok);
    } catch (const service::errors::ResponseError& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.StatusCode, c.status);
      EXPECT_EQ(e.Code, c.code);
      EXPECT_EQ(e.Message, c.message);
    }
  }
}

TEST(BalancerTest, WeightedRoundRobinInterleavesByTheRegisteredWeights) {
  using ac::filter::Node;
  EXPECT_EQ(ac::conn::Weight(Node{"grpc", "a:1", {}}), 100);
  EXPECT_EQ(ac::conn::Weight(Node{"grpc", "a:1", {{"weight", "7"}}}), 7);
  EXPECT_EQ(ac::conn::Weight(Node{"grpc", "a:1", {{"weight", "x7"}}}), 100) << "not a number";

  ac::conn::WeightedRoundRobin wrr;
  // With weights 3 and 1, each pick adds a node's weight to its score and takes the total of 4
  // from the winner. The scores (3,1) pick a, (2,2) a, (1,3) b and (4,0) a, which brings them back
  // to zero. So the cycle is "aaba", with b in the middle and not after three a's.
  const std::vector<Node> nodes{{"grpc", "a:1", {{"weight", "3"}}}, {"grpc", "b:1", {{"weight", "1"}}}};
  std::string order;
  for (int i = 0; i < 8; ++i) order += nodes[wrr.Pick(nodes)].Address[0];
  EXPECT_EQ(order, "aabaaaba");

  // A balancer of its own, so that the scores left by the picks above can't shift the order.
  ac::conn::WeightedRoundRobin even;
  const std::vector<Node> plain{{"grpc", "a:1", {}}, {"grpc", "b:1", {}}, {"grpc", "c:1", {}}};
  order.clear();
  for (int i = 0; i < 6; ++i) order += plain[even.Pick(plain)].Address[0];
  EXPECT_EQ(order, "abcabc") << "without weights: plain round robin";
}

TEST(PlatformConnTest, CallsAreSpreadByTheInstancesWeights) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  FakePlatformService heavy("core"), light("core");
  for (auto* f : {&heavy, &light}) {
    f->Program(kGetToken, TokenReply("t"));
    f->Program("*", FakeReply::Of(Ok()));
  }
  heavy.Register(*p.etcd, {{"weight", "3"}});
  light.Register(*p.etcd, {{"weight", "1"}});
  // Both connected first, so that every later call sees both ready.
  ASSERT_TRUE(CallUntil(p, [&] { return !heavy.Calls(kQuery).empty() && !light.Calls(kQuery).empty(); }));
  // The calls made while both nodes were connecting were not shared out by weight, so the counting
  // starts here.
  const std::size_t h0 = heavy.Calls(kQuery).size(), l0 = light.Calls(kQuery).size();
  for (int i = 0; i < 40; ++i) p.Query();
  // Exactly 3 to 1 once both are on the balancer's cycle; one off at most
  // from where the calls before left it.
  EXPECT_NEAR(static_cast<double>(heavy.Calls(kQuery).size() - h0), 30, 1);
  // One call in four is the light node's share: 40 / 4 = 10, which leaves 30 for the heavy one.
  EXPECT_NEAR(static_cast<double>(light.Calls(kQuery).size() - l0), 10, 1);
}

TEST(PlatformConnTest, RestEndpointsWithAQueryAndTheHostHeaderWithThePort) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Platform p(etcd);
  FakePlatformService grpc_core("core");
  grpc_core.Program(kGetToken, TokenReply("tok-1"));
  grpc_core.Register(*p.etcd);
  FakeRest rest("core");
  // Registers the endpoint with a query string. It must end up neither in the node's address nor
  // in the request line, where only the path of the request may appear.
  rest.Register(*p.etcd, {}, "?zone=a&isSecure=false");
  auto client = p.core->GetRestClient();
  ASSERT_EQ(client->Nodes().size(), 1u);
  EXPECT_EQ(client->Nodes()[0].Address, "127.0.0.1:" + std::to_string(rest.Port()));

  ac::conn::Request req;
  req.Path = "/core/t/schema";
  rest.Reply(200, "{}");
  client->Do(service::context::Background(), req);
  const auto call = rest.Calls().back();
  EXPECT_EQ(call.RequestLine, "GET /core/t/schema HTTP/1.1");
  // The port belongs in the Host header because it is not the default one for http.
  EXPECT_EQ(call.Header("Host"), "127.0.0.1:" + std::to_string(rest.Port()));
}

}  // namespace
}  // namespace tests::platform
