/*
 * Exercises the router and the request context in memory: Serve builds a request from a method and
 * a target, runs it through an engine and returns the status and body as one string. The routing
 * tests compare that string, or the order in which handlers note themselves in a vector. The last
 * two tests use RequestContext alone, for headers, query values, the websocket upgrade and reply
 * headers.
 */
#include "service/web/engine/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::web::engine {
namespace {

// The context outlives the call so that the caller can inspect it through out. The next Serve on
// the same thread destroys it, so the pointer must not be used after that.
std::string Serve(const Engine& e, const std::string& method, const std::string& target, RequestContext** out = nullptr) {
  static thread_local std::unique_ptr<RequestContext> last;
  last = std::make_unique<RequestContext>(method, target);
  e.HandleContext(*last);
  if (out != nullptr) *out = last.get();
  return std::to_string(last->StatusCode()) + " " + last->ResponseBody();
}

// Appends both parameters, so one handler serves either kind of pattern; the one a route lacks
// adds nothing to the body.
HandlerFunc Reply(std::string text) {
  return [text = std::move(text)](RequestContext& c) { c.Data(200, "text/plain", text + c.Param("type") + c.Param("any")); };
}

TEST(Engine, RoutesByMethodPathAndParameters) {
  Engine e;
  e.NoRoute([](RequestContext& c) { c.Data(404, "text/plain", "none"); });
  auto core = e.Group("/core");
  // The temporary group may go at once, because the route is stored in the engine.
  core.Group("/ws").GET("/:type", Reply("ws:"));
  core.GET("/ws/static", Reply("static"));
  core.GET("/swagger/*any", Reply("doc"));

  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/core/ws/data", "200 ws:data"},
      {"GET", "/core/ws/data?query=1", "200 ws:data"},
      {"GET", "/core/ws/static", "200 static"},  // static beats the parameter
      {"GET", "/core/ws/", "404 none"},          // a parameter is never empty
      {"GET", "/core/ws/a/b", "404 none"},
      {"POST", "/core/ws/data", "404 none"},  // no method-not-allowed reply
      {"GET", "/core/swagger/doc.json", "200 doc/doc.json"},
      {"GET", "/core/swagger/", "200 doc/"},
      {"GET", "/core/swagger", "404 none"},
      {"GET", "/other", "404 none"},
      {"GET", "/core/ws/%64ata", "200 ws:data"},  // the path is decoded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(e, c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

TEST(Engine, MiddlewaresAddedLaterSkipEarlierRoutesButAlwaysRunBeforeNoRoute) {
  Engine e;
  std::vector<std::string> seen;
  e.NoRoute([&](RequestContext&) { seen.push_back("noroute"); });
  e.GET("/early", [&](RequestContext&) { seen.push_back("early"); });
  // Added after both /early and NoRoute: the chain of /early is already fixed, while the no-route
  // chain is rebuilt to include this.
  e.Use([&](RequestContext& c) {
    seen.push_back("mw-before");
    c.Next();
    seen.push_back("mw-after");
  });
  e.GET("/late", [&](RequestContext&) { seen.push_back("late"); });

  Serve(e, "GET", "/early");
  EXPECT_EQ(seen, (std::vector<std::string>{"early"}));
  seen.clear();
  Serve(e, "GET", "/late");
  EXPECT_EQ(seen, (std::vector<std::string>{"mw-before", "late", "mw-after"}));
  seen.clear();
  RequestContext* c = nullptr;
  Serve(e, "GET", "/missing", &c);
  EXPECT_EQ(seen, (std::vector<std::string>{"mw-before", "noroute", "mw-after"}));
  // The no-route handler wrote nothing, so the 404 set before the chain ran remains.
  EXPECT_EQ(c->StatusCode(), 404);
}

TEST(Engine, AbortStopsLaterHandlersOnly) {
  Engine e;
  std::vector<std::string> seen;
  e.Use([&](RequestContext& c) {
    c.Next();
    seen.push_back("outer-after");
  });
  e.Use([&](RequestContext& c) {
    // Aborts without calling Next: the handler is skipped, the rest of this function still runs,
    // and control then returns to the outer middleware just behind its own Next.
    c.AbortWithStatus(401);
    seen.push_back("aborting-carries-on");
  });
  e.GET("/x", [&](RequestContext&) { seen.push_back("handler"); });
  RequestContext* c = nullptr;
  Serve(e, "GET", "/x", &c);
  EXPECT_EQ(seen, (std::vector<std::string>{"aborting-carries-on", "outer-after"}));
  EXPECT_EQ(c->StatusCode(), 401);
  EXPECT_TRUE(c->IsAborted());
}

TEST(Engine, RefusesBadOrDuplicateRoutes) {
  Engine e;
  e.GET("/a/:id", Reply(""));
  // Refused in turn: a pattern already taken, a catch-all that is not last, a parameter without a
  // name, and an empty handler list. The same pattern under POST is no duplicate.
  EXPECT_THROW(e.GET("/a/:id", Reply("")), std::logic_error);
  EXPECT_THROW(e.GET("/b/*rest/more", Reply("")), std::logic_error);
  EXPECT_THROW(e.GET("/c/:", Reply("")), std::logic_error);
  EXPECT_THROW(e.Handle("GET", "/d", {}), std::logic_error);
  EXPECT_NO_THROW(e.POST("/a/:id", Reply("")));
}

TEST(RequestContext, ReadsHeadersQueryAndUpgrade) {
  RequestContext c("GET", "/p?a=1&b=x%20y&b=2&c&plus=a+b",
                   {{"x-Request-Project", "p1"}, {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}});
  EXPECT_EQ(c.GetHeader("X-REQUEST-PROJECT"), "p1");
  EXPECT_EQ(c.GetHeader("missing"), "");
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.Query("b"), "x y");  // the first value
  // A name without "=" is present with an empty value, unlike an absent one, which gives nullopt.
  EXPECT_EQ(c.GetQuery("c"), std::optional<std::string>(""));
  EXPECT_EQ(c.GetQuery("d"), std::nullopt);
  EXPECT_EQ(c.Query("plus"), "a b");
  EXPECT_TRUE(c.IsWebsocket());
  EXPECT_TRUE(c.Upgrade([](std::shared_ptr<WebsocketConn>) {}));
  EXPECT_EQ(c.StatusCode(), 101);

  c.SetRequestHeader("X-REQUEST-project", "p2");
  EXPECT_EQ(c.GetHeader("x-request-project"), "p2");
  EXPECT_EQ(c.RequestHeaders().size(), 3u) << "the earlier value is replaced";
  c.SetRequestHeader("Authorization", "");
  EXPECT_TRUE(c.HasHeader("authorization"));

  RequestContext plain("GET", "/p");
  EXPECT_FALSE(plain.IsWebsocket());
  // Without the upgrade headers the call reports false and leaves the reply unwritten.
  EXPECT_FALSE(plain.Upgrade([](std::shared_ptr<WebsocketConn>) {}));
  EXPECT_FALSE(plain.Written());
}

TEST(RequestContext, ReplyHeadersKeepEmptyValuesAndReplace) {
  RequestContext c("GET", "/");
  c.Header("X-Trace-Id", "");
  EXPECT_TRUE(c.HasResponseHeader("x-trace-id"));
  c.Header("x-trace-id", "abc");
  c.AddHeader("Vary", "Origin");
  c.AddHeader("Vary", "Accept-Encoding");
  // One X-Trace-Id, replaced although the case of its name differs, plus two Vary entries, as
  // AddHeader appends; DelHeader then drops both of those.
  EXPECT_EQ(c.ResponseHeaders().size(), 3u);
  EXPECT_EQ(c.ResponseHeader("X-TRACE-ID"), "abc");
  c.DelHeader("vary");
  EXPECT_EQ(c.ResponseHeaders().size(), 1u);
}

}  // namespace
}  // namespace service::web::engine
