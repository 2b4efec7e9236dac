// The registrar's extra instances, case by case, and a registration of the
// main and extra instances in a real etcd.
#include "service/app/registrar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "service/etcd/client.h"
#include "service/json/json.h"
#include "tests/support/require.h"

namespace service::app {
namespace {

// The metadata differs from what the cases give their entries, so a test can tell whether an extra
// instance wrongly took it over from the main one.
ServiceInstance Main(std::vector<std::string> endpoints) {
  ServiceInstance main;
  main.ID = "main-id";
  main.Name = "core";
  main.Version = "v9";
  main.Metadata = {{"main", "yes"}};
  main.Endpoints = std::move(endpoints);
  return main;
}

Endpoint Entry(std::string host, std::int64_t http, std::int64_t grpc) {
  Endpoint e;
  e.Host = std::move(host);
  e.HttpPort = http;
  e.GrpcPort = grpc;
  return e;
}

TEST(ExtraInstances, EndpointsPerEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> main;
    Endpoint entry;
    std::vector<std::string> want;  // empty: no instance at all when want_instance is false
    bool want_instance = true;
  };
  const std::vector<Case> cases{
      {"own gRPC port, main HTTP port", {"http://0.0.0.0:8080"}, Entry("10.1.1.1", 0, 9000),
       {"http://10.1.1.1:8080", "grpc://10.1.1.1:9000"}},
      {"empty host registers nothing", {"http://h:8080"}, Entry("", 81, 91), {}, false},
      {"IPv6 host in brackets", {}, Entry("fe80::1", 81, 91), {"http://[fe80::1]:81", "grpc://[fe80::1]:91"}},
      {"port out of range takes the main port", {"http://h:8080", "grpc://h:9090"}, Entry("a", 70000, 65536),
       {"http://a:8080", "grpc://a:9090"}},
      {"port 65535 is its own", {"http://h:8080"}, Entry("a", 65535, -1), {"http://a:65535"}},
      {"neither own nor main port", {}, Entry("a", 0, 0), {}},
      {"last http or https URL and last grpc URL", {"http://h:1", "grpc://h:3", "HTTPS://h:2", "grpc://h:4"},
       Entry("a", 0, 0), {"http://a:2", "grpc://a:4"}},
      {"main URL without a port", {"http://h"}, Entry("a", 0, 7), {"grpc://a:7"}},
  };
  // Each case runs with a single entry and a fixed id, which makes the result fully predictable.
  // The trace names the failing case, since the expectations are shared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the metadata is added to a copy.
    Endpoint entry = c.entry;
    entry.Metadata = {{"zone", "b"}};
    const auto got = ExtraInstances(Main(c.main), {entry}, [] { return std::string("fixed-id"); });
    if (!c.want_instance) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Also holds for the case with neither port: an entry with a host yields an instance even when
    // its URL list is empty.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Endpoints, c.want);
    EXPECT_EQ(got[0].ID, "fixed-id");
    EXPECT_EQ(got[0].Name, "core");
    EXPECT_EQ(got[0].Version, "v9");
    EXPECT_EQ(got[0].Metadata, (std::map<std::string, std::string>{{"zone", "b"}}));
  }
}

TEST(ExtraInstances, MainURLThatDoesNotParse) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"://h:80", "parse \"://h:80\": missing protocol scheme"},
      {"http://[::1:80", "parse \"http://[::1:80\": missing ']' in host"},
      {"http://h:8o", "parse \"http://h:8o\": invalid port \":8o\" after host"},
      {"http://h\n:80", "parse \"http://h\n:80\": net/url: invalid control character in URL"},
  };
  for (const auto& [url, text] : cases) {
    try {
      // The good URL comes first to show that later ones are read as well. The entry has both
      // ports of its own, yet the call must throw, because the main URLs are parsed whether or not
      // a fallback is needed.
      ExtraInstances(Main({"http://ok:1", url}), {Entry("a", 1, 1)});
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << url << " parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(NewUUID, RandomVersion4) {
  // The literal 4 and the class [89ab] pin the version and variant bits that NewUUID forces; the
  // other digits are free.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and make it smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Registrar, RegistersMainAndExtraInstances) {
  VESPRIN_REQUIRE_SERVER(server, tests::support::Etcd);
  etcd::Config config;
  config.Endpoints = {"http://" + server.Address()};
  config.DialTimeout = 5;
  auto client = etcd::New(config);
  ServiceInstance main = Main({"http://127.0.0.1:8080"});
  // The process id keeps the keys of test processes running side by side on one etcd apart.
  main.Name = "registrar-test-" + std::to_string(getpid());
  // The closing slash matters for a prefix read: without it, a name ending in 12 would also match
  // one ending in 123.
  const std::string prefix = "/microservices/" + main.Name + "/";
  {
    // The first entry borrows 8080 for HTTP, the second has no host and is skipped, and the third
    // gets no gRPC URL because neither it nor the main instance has such a port. The block ends
    // the registrar, and with it the keep-alives, before the final deletion.
    Registrar registrar(*client, {Entry("10.0.0.1", 0, 9000), Entry("", 1, 1), Entry("::1", 81, 0)});
    registrar.Register(context::Background(), main);

    std::set<std::string> ids;
    std::map<std::string, std::vector<std::string>> endpoints;
    for (const auto& kv : client->GetPrefix(context::Background(), prefix).Kvs) {
      ServiceInstance got;
      json::Unmarshal(kv.Value, got);
      EXPECT_EQ(kv.Key, prefix + got.ID);
      // In etcd a lease of 0 means the key is bound to none and would never lapse by itself.
      EXPECT_NE(kv.Lease, 0);
      ids.insert(got.ID);
      endpoints[got.ID] = got.Endpoints;
    }
    ASSERT_EQ(ids.size(), 3u) << "the main instance and two extra ones, each with its own id";
    EXPECT_EQ(endpoints["main-id"], main.Endpoints);
    // The extra ids are random and so is their key order; comparing sets of URL lists makes the
    // check independent of both.
    std::set<std::vector<std::string>> extra;
    for (const auto& [id, urls] : endpoints) {
      if (id != "main-id") extra.insert(urls);
    }
    EXPECT_EQ(extra, (std::set<std::vector<std::string>>{{"http://10.0.0.1:8080", "grpc://10.0.0.1:9000"},
                                                         {"http://[::1]:81"}}));

    registrar.Deregister(context::Background(), main);
    const auto left = client->GetPrefix(context::Background(), prefix).Kvs;
    EXPECT_EQ(left.size(), 2u) << "the extra instances are left to their leases";
    for (const auto& kv : left) EXPECT_NE(kv.Key, prefix + "main-id");
  }
  // Removes the two extra records at once, so they do not linger until their leases run out.
  client->DeletePrefix(context::Background(), prefix);
}

}  // namespace
}  // namespace service::app
