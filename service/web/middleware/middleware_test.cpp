/*
 * Checks the middlewares through the replies they produce. Most tests build a small Engine,
 * install one middleware and a route, and send requests through Serve, which hands back the
 * finished context; skippers, ValidateCORS and ShouldCompress are also called directly.
 * FakeLimiter stands in for the rate limit store: a test sets its next result or failure, then
 * reads back the key and limit it was asked with.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "service/web/engine/engine.h"
#include "service/web/middleware/cors.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/rate_limit.h"
#include "service/web/middleware/recovery.h"
#include "service/web/middleware/skipper.h"
#include "service/web/middleware/trace.h"
#include "service/tr/span_context.h"

namespace service::web::middleware {
namespace {

using engine::Engine;
using engine::Headers;

// Runs the request to its end before returning, so the status, headers and body can be read at
// once. The caller owns the context, which stays valid after the engine is done with it.
std::unique_ptr<RequestContext> Serve(const Engine& e, const std::string& method, const std::string& target,
                                      Headers headers = {}, context::Context ctx = context::Background()) {
  auto c = std::make_unique<RequestContext>(method, target, std::move(headers), "", "127.0.0.1", ctx);
  e.HandleContext(*c);
  return c;
}

TEST(Skipper, PathPrefixes) {
  // The returned skipper answers true, meaning skip, for paths outside the listed prefixes.
  const SkipperFunc skip = AllowPathPrefixNoSkipper({"/core", "/api"});
  EXPECT_FALSE(skip(RequestContext("GET", "/core/ws/data")));
  EXPECT_FALSE(skip(RequestContext("GET", "/api")));
  EXPECT_TRUE(skip(RequestContext("GET", "/other")));
  // One skipper saying true is enough, even after another said false; an empty list skips nothing.
  EXPECT_TRUE(SkipHandler(RequestContext("GET", "/x"), {[](const RequestContext&) { return false; }, skip}));
  EXPECT_FALSE(SkipHandler(RequestContext("GET", "/x"), {}));
}

TEST(Trace, HeaderOnlyUnderThePrefixWithTheTraceId) {
  Engine e;
  e.Use(TraceMiddleware({AllowPathPrefixNoSkipper({"/core"})}));
  e.GET("/core/a", [](RequestContext& c) { c.Data(200, "text/plain", "a"); });
  tr::TraceID id{};
  // Sets the last of the 16 bytes, so the expected header is 30 zeros followed by "ab".
  id[15] = 0xab;
  const auto traced = Serve(e, "GET", "/core/a", {}, tr::ContextWithSpan(context::Background(), tr::SpanContext(id, {})));
  EXPECT_EQ(traced->ResponseHeader("X-Trace-Id"), "000000000000000000000000000000ab");
  const auto untraced = Serve(e, "GET", "/core/a");
  // Without a span the header is still sent, only empty, so its presence is checked apart from its
  // value.
  EXPECT_TRUE(untraced->HasResponseHeader("X-Trace-Id"));
  EXPECT_EQ(untraced->ResponseHeader("X-Trace-Id"), "");
  EXPECT_FALSE(Serve(e, "GET", "/a")->HasResponseHeader("X-Trace-Id"));
}

TEST(Recovery, LogsTheFailureWithAStackAndAnswers500) {
  Engine e;
  e.Use(RecoveryMiddleware());
  e.GET("/boom", [](RequestContext& c) {
    c.Header("Content-Encoding", "gzip");  // half a reply is dropped
    throw std::runtime_error("kaputt");
  });
  // An int is no std::exception, so this route reaches the catch (...) branch of
  // RecoveryMiddleware.
  e.GET("/odd", [](RequestContext&) { throw 42; });
  testing::internal::CaptureStderr();
  const auto c = Serve(e, "GET", "/boom");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->StatusCode(), 500);
  EXPECT_EQ(c->ResponseBody(), R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})");
  // The error body is plain JSON; a leftover "gzip" encoding would make the client try to inflate
  // it.
  EXPECT_FALSE(c->HasResponseHeader("Content-Encoding"));
  EXPECT_NE(log.find("[panic]: kaputt"), std::string::npos) << log;
  EXPECT_NE(log.find("stack="), std::string::npos) << log;
  EXPECT_EQ(Serve(e, "GET", "/odd")->StatusCode(), 500);
}

// The lower-case "get" shows that methods are upper-cased in the preflight reply ("GET,POST"),
// while header names keep their spelling ("x-request-project").
CORS Cors(std::vector<std::string> origins, bool credentials = false) {
  CORS cfg;
  cfg.Enable = true;
  cfg.AllowOrigins = std::move(origins);
  cfg.AllowMethods = {"get", "POST"};
  cfg.AllowHeaders = {"Authorization", "x-request-project"};
  cfg.AllowCredentials = credentials;
  cfg.MaxAge = 600;
  return cfg;
}

TEST(CORS, RefusesContradictorySettings) {
  struct Case {
    CORS cfg;
    bool ok;
  } cases[] = {
      {Cors({}), false},
      {Cors({"example.com"}), false},
      {Cors({"*"}, true), false},
      {Cors({"*"}), true},
      {Cors({"https://a.example", "http://b.example"}, true), true},
      {Cors({"https://*.example"}), true},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(ValidateCORS(c.cfg));
    } else {
      EXPECT_THROW(ValidateCORS(c.cfg), std::invalid_argument);
    }
  }
}

TEST(CORS, PreflightSimpleAndRefusedRequests) {
  Engine e;
  e.Use(CORSMiddleware(Cors({"https://a.example"}, true)));
  e.GET("/x", [](RequestContext& c) { c.Data(200, "text/plain", "x"); });
  // This route would answer 200 with "handler", so the 204 and empty body below prove that the
  // preflight never reached it.
  e.Handle("OPTIONS", "/x", {[](RequestContext& c) { c.Data(200, "text/plain", "handler"); }});

  const auto preflight = Serve(e, "OPTIONS", "/x", {{"Origin", "https://a.example"}});
  EXPECT_EQ(preflight->StatusCode(), 204);
  EXPECT_EQ(preflight->ResponseBody(), "");
  EXPECT_EQ(preflight->ResponseHeader("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(preflight->ResponseHeader("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(preflight->ResponseHeader("Access-Control-Allow-Headers"), "Authorization,x-request-project");
  EXPECT_EQ(preflight->ResponseHeader("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight->ResponseHeader("Access-Control-Max-Age"), "600");

  const auto simple = Serve(e, "GET", "/x", {{"Origin", "https://a.example"}});
  EXPECT_EQ(simple->ResponseBody(), "x");
  EXPECT_EQ(simple->ResponseHeader("Access-Control-Allow-Origin"), "https://a.example");

  EXPECT_EQ(Serve(e, "GET", "/x", {{"Origin", "https://evil.example"}})->StatusCode(), 403);
  // A request without an Origin is not treated as cross-origin: it passes even though the list is
  // restricted, and gets no allow header.
  const auto no_origin = Serve(e, "GET", "/x");
  EXPECT_EQ(no_origin->ResponseBody(), "x");
  EXPECT_FALSE(no_origin->HasResponseHeader("Access-Control-Allow-Origin"));
}

TEST(Gzip, WhatIsCompressed) {
  GZIP cfg;
  cfg.Enable = true;
  // Differs from cfg only in its exclusions, so the same "/core/a.png" request is compressed under
  // one and not under the other.
  GZIP excluding = cfg;
  excluding.ExcludedExtentions = {".png"};
  excluding.ExcludedPaths = {"/core/raw"};
  struct Case {
    const char* target;
    Headers headers;
    const GZIP* cfg;
    bool want;
  } cases[] = {
      {"/core/a", {{"Accept-Encoding", "gzip, br"}}, &cfg, true},
      {"/core/a", {}, &cfg, false},
      {"/core/a.png", {{"Accept-Encoding", "gzip"}}, &cfg, true},  // an empty list excludes nothing
      {"/core/a.png", {{"Accept-Encoding", "gzip"}}, &excluding, false},
      {"/core/raw/x", {{"Accept-Encoding", "gzip"}}, &excluding, false},
      {"/core/ws/data", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, &cfg, false},
      {"/core/events", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}, &cfg, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldCompress(RequestContext("GET", c.target, c.headers), *c.cfg), c.want) << c.target;
  }
}

TEST(Gzip, CompressesTheBodyAtTheEnd) {
  GZIP cfg;
  cfg.Enable = true;
  Engine e;
  e.Use(GzipMiddleware(cfg));
  // 5000 equal bytes shrink far below their size, so the size comparison cannot fail on poor
  // compression. The handler holds text by reference, which is fine as Serve returns before text
  // goes away.
  const std::string text(5000, 'z');
  e.GET("/a", [&](RequestContext& c) { c.Data(200, "text/plain", text); });
  const auto c = Serve(e, "GET", "/a", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(c->ResponseHeader("Content-Encoding"), "gzip");
  EXPECT_LT(c->ResponseBody().size(), text.size());
  // Inflate it back.
  z_stream zs{};
  // With 16 added, inflate accepts only the gzip format, so a body in zlib's own wrapper would
  // fail here.
  ASSERT_EQ(inflateInit2(&zs, MAX_WBITS + 16), Z_OK);
  // The 16 spare bytes leave room for output longer than expected, which the final comparison
  // would then catch.
  std::string out(text.size() + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(c->ResponseBody().data());
  zs.avail_in = static_cast<uInt>(c->ResponseBody().size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, text);
}

// Records every call before it fails or answers, so keys also counts calls that throw. It checks
// that each request costs 1 and returns whatever the test put in next.
class FakeLimiter : public Limiter {
 public:
  LimitResult Allow(const context::Context&, const std::string& key, const Limit& limit, std::int64_t cost) override {
    keys.push_back(key);
    last = limit;
    EXPECT_EQ(cost, 1);
    if (fail) throw std::runtime_error("store down");
    return next;
  }
  std::vector<std::string> keys;
  Limit last;
  LimitResult next;
  bool fail = false;
};

TEST(RateLimit, AdmitsRefusesAndFails) {
  auto limiter = std::make_shared<FakeLimiter>();
  Engine e;
  e.Use(RateLimiterMiddleware(limiter, 7));
  e.GET("/a", [](RequestContext& c) { c.Data(200, "text/plain", "a"); });

  // Admitted, with 6 of 7 left; the negative RetryAfter marks an admitted request.
  limiter->next = LimitResult{1, 6, std::chrono::milliseconds(-1), std::chrono::milliseconds(140)};
  const auto admitted = Serve(e, "GET", "/a", {{"x-request-project", "p1"}});
  EXPECT_EQ(admitted->ResponseBody(), "a");
  EXPECT_EQ(admitted->ResponseHeader("X-RateLimit-Remaining"), "6");
  EXPECT_FALSE(admitted->HasResponseHeader("X-RateLimit-Limit"));
  // The project header becomes the key "p1:rate", and the count of 7 becomes both rate and burst
  // over one second.
  EXPECT_EQ(limiter->keys.back(), "p1:rate");
  EXPECT_EQ(limiter->last.Rate, 7);
  EXPECT_EQ(limiter->last.Burst, 7);
  EXPECT_EQ(limiter->last.Period, std::chrono::seconds(1));

  // Allowed 0 refuses the request. RetryAfter of 120 ms becomes the delay header "120", while
  // ResetAfter is not sent. With no project header the key falls back to "default:rate".
  limiter->next = LimitResult{0, 0, std::chrono::milliseconds(120), std::chrono::milliseconds(900)};
  const auto refused = Serve(e, "GET", "/a");
  EXPECT_EQ(limiter->keys.back(), "default:rate");
  EXPECT_EQ(refused->StatusCode(), 429);
  EXPECT_EQ(refused->ResponseHeader("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(refused->ResponseHeader("X-RateLimit-Limit"), "7");
  EXPECT_EQ(refused->ResponseHeader("X-RateLimit-Delay"), "120");
  EXPECT_EQ(refused->ResponseBody(), R"({"code":429,"message":"请求过于频繁","field":"","detail":"请求过于频繁"})");

  // The throw comes before next is returned, so the earlier refusal plays no part: the reply is
  // the 400, without a remaining header.
  limiter->fail = true;
  const auto failed = Serve(e, "GET", "/a");
  EXPECT_EQ(failed->StatusCode(), 400);
  EXPECT_NE(failed->ResponseBody().find("\"code\":100030006"), std::string::npos) << failed->ResponseBody();
  EXPECT_FALSE(failed->HasResponseHeader("X-RateLimit-Remaining"));
}

TEST(RateLimit, ACountOfZeroOrLessAdmitsEverything) {
  // Tests the boundary and a negative count; the empty key list shows that the limiter was never
  // asked.
  for (std::int64_t count : {0, -3}) {
    auto limiter = std::make_shared<FakeLimiter>();
    Engine e;
    e.Use(RateLimiterMiddleware(limiter, count));
    e.GET("/a", [](RequestContext& c) { c.Data(200, "text/plain", "a"); });
    EXPECT_EQ(Serve(e, "GET", "/a")->ResponseBody(), "a");
    EXPECT_TRUE(limiter->keys.empty());
  }
}

}  // namespace
}  // namespace service::web::middleware
