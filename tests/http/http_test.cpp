// The HTTP server from outside: a real client on loopback against the
// service's engine and chain, Redis from the test servers for the limiter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/app/http_server.h"
#include "service/errors/errors.h"
#include "service/json/value.h"
#include "service/redisdb/client.h"
#include "service/web/engine/http_server.h"
#include "service/web/engine/websocket_conn.h"
#include "service/web/ginx/ginx.h"
#include "service/web/middleware/redis_rate.h"
#include "tests/http/client.h"
#include "tests/support/frozen.h"
#include "tests/support/log_lines.h"
#include "tests/support/require.h"

namespace {

namespace app = service::app;
namespace engine = service::web::engine;
namespace ginx = service::web::ginx;
using service::json::Value;
using tests::http::Request;
using tests::http::Response;

// What the handlers saw, read by the test after the reply.
struct Probe {
  // Handlers run on the server's threads while the test reads on its own, so both sides take this
  // lock around the fields below.
  std::mutex mu;
  bool websocket_opened = false;
  // Starts as the opposite of what the websocket test expects, so a callback that did not run
  // cannot pass for a connection without a deadline.
  bool websocket_had_deadline = true;
  // Empty both before the handler has run and when the request has no deadline. Tests therefore
  // assert the 200 reply first and read this afterwards.
  std::optional<service::context::Clock::time_point> http_deadline;
};

// The line of the throw below, for the stack dump's first frame.
constexpr int kThrowLine = __LINE__ + 2;
[[noreturn]] __attribute__((noinline)) void ThrowHere() {
  throw std::runtime_error("thrown here");
}

class TestRouter : public app::IRouter {
 public:
  // The probe is held by reference and the handlers capture this router, so both must outlive the
  // server that runs the handlers.
  explicit TestRouter(Probe& probe) : probe_(probe) {}
  std::string Prefixes() const override { return "/core"; }
  void Register(app::Engine& e) override {
    auto core = e.Group("/core");
    core.Group("/ws").GET("/:type", [this](app::RequestContext& c) {
      // An upgraded connection goes to the callback. When Upgrade reports false, the request falls
      // through to the error reply below, which the client sees as status 400 with code 400.
      const bool upgraded = c.Upgrade([this](std::shared_ptr<engine::WebsocketConn> conn) {
        {
          // The inner block ends the lock before the connection is closed. The results are stored
          // before the close, so a client that has seen the close can rely on them.
          std::lock_guard lock(probe_.mu);
          probe_.websocket_opened = true;
          probe_.websocket_had_deadline = conn->Ctx.Deadline().has_value();
        }
        engine::CloseWebsocket(std::move(conn));
      });
      if (!upgraded) ginx::ResError(c, service::errors::New("not a websocket request"));
    });
    core.GET("/echo", [](app::RequestContext& c) {
      // Two thousand equal letters give a body that compresses well and is easy to compare after
      // unpacking. The project is echoed so that a test can see which one a request was given.
      ginx::ResJSON(c, 200, Value{{"text", std::string(2000, 'a')}, {"project", ginx::GetProjectID(c)}});
    });
    core.GET("/panic", [](app::RequestContext&) { throw std::runtime_error("handler failed"); });
    // Going through ThrowHere gives the stack a known first frame with this line as a caller. The
    // stack test looks for the text "ThrowHere()" in this frame's source line, so the call has to
    // keep that spelling.
    core.GET("/panic-here", [](app::RequestContext&) { ThrowHere(); });
    core.GET("/deadline", [this](app::RequestContext& c) {
      std::lock_guard lock(probe_.mu);
      probe_.http_deadline = c.RequestCtx().Deadline();
      c.Data(200, "text/plain", "ok");
    });
    // Answers with the number of body bytes that reached the handler: a body of "abc" gives "3".
    core.POST("/body", [](app::RequestContext& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); });
  }

 private:
  Probe& probe_;
};

service::config::Config BaseConfig() {
  service::config::Config app;
  app.ServerName = "http-test";
  app.RunMode = "test";
  app.Server.HTTP.Host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so servers of several tests do not collide. The
  // chosen one is read back through Port().
  app.Server.HTTP.Port = 0;
  // In seconds: the deadline test accepts at most 30 s from now. A test that wants no deadline
  // sets this to 0.
  app.Server.HTTP.Timeout = 30;
  return app;
}

// One server for one test; the stand-in for the token check marks its replies.
class Server {
 public:
  // prepare: the token check made before the chain; a request it marks
  // refused gets the stand-in's 401.
  // checks: the lane the program hands for the checks before the chain.
  explicit Server(const service::config::Config& app,
                  std::shared_ptr<service::web::middleware::Limiter> limiter = nullptr,
                  engine::PrepareFunc prepare = nullptr, std::shared_ptr<engine::CheckLane> checks = nullptr)
      : router_(probe) {
    // The pointer is to the member router_, which lives on after this local is gone at the end of
    // the constructor.
    app::Http http{&router_,
                   {[](app::RequestContext& c) {
                     // Set before the refusal is looked at, so a 401 from here carries the mark as
                     // well. A reply without it did not pass through this handler.
                     c.Header("X-Token-Checked", "1");
                     if (c.RefusedAhead()) {
                       c.AbortWithStatus(401);
                       return;
                     }
                     c.Next();
                   }},
                   nullptr,
                   std::move(prepare),
                   std::move(checks)};
    server_ = app::InitHttpServer(http, std::move(limiter), app);
    server_->Start();
  }
  int Port() const { return server_->Port(); }
  Response Get(const std::string& target, const tests::http::HeaderList& headers = {}) const {
    return Request(Port(), "GET", target, headers);
  }
  // The order of the members matters. The probe is built first because router_ takes a reference
  // to it, and destruction runs in reverse: server_ goes first, then router_, then the probe its
  // handlers write to.
  Probe probe;

 private:
  TestRouter router_;
  std::unique_ptr<app::Server> server_;
};

Value Body(const Response& r) { return Value::parse(r.body); }

// The code is also the key under which the locale files written further down hold the message.
// There the message follows the language, while the detail keeps this text.
const Value kNoRoute = Value::parse(
    R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");

TEST(HttpServer, NoRouteInsideAndOutsideThePrefix) {
  Server s(BaseConfig());
  const Response inside = s.Get("/core/nothing");
  EXPECT_EQ(inside.status, 404);
  EXPECT_EQ(Body(inside), kNoRoute);
  // The header has to be sent even though its value is empty, so presence and value are checked
  // apart.
  EXPECT_TRUE(inside.HasHeader("X-Trace-Id"));
  EXPECT_EQ(inside.Header("X-Trace-Id"), "");
  EXPECT_EQ(inside.Header("X-Token-Checked"), "1");  // the whole chain ran
  EXPECT_EQ(inside.Header("Content-Type"), "application/json; charset=utf-8");

  const Response outside = s.Get("/nothing");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(Body(outside), kNoRoute);
  // Outside the router's prefix the body is the same, but the trace header is missing. That is how
  // the two kinds of no-route reply are told apart.
  EXPECT_FALSE(outside.HasHeader("X-Trace-Id"));

  // Another method on a known path is no route either, not 405.
  const Response post = Request(s.Port(), "POST", "/core/ws/data");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(Body(post), kNoRoute);
}

TEST(HttpServer, WebsocketUpgradeRunsTheChainAndHasNoRequestDeadline) {
  service::config::Config cfg = BaseConfig();
  cfg.GZIP.Enable = true;  // no excluded extensions: the upgrade is still never compressed
  Server s(cfg);
  // The client offers gzip on purpose: without the offer, a missing Content-Encoding below would
  // prove nothing.
  const auto ws = tests::http::Websocket(s.Port(), "/core/ws/data", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(ws.handshake.status, 101);
  EXPECT_TRUE(ws.closed_by_server);
  EXPECT_EQ(ws.handshake.Header("X-Token-Checked"), "1");
  EXPECT_TRUE(ws.handshake.HasHeader("X-Trace-Id"));
  EXPECT_FALSE(ws.handshake.HasHeader("Content-Encoding"));
  {
    // The server's close was seen above, and the callback closes after storing its results, so
    // these values are final by now.
    std::lock_guard lock(s.probe.mu);
    EXPECT_TRUE(s.probe.websocket_opened);
    EXPECT_FALSE(s.probe.websocket_had_deadline);
  }

  // A plain request carries the configured deadline.
  const auto before = service::context::Clock::now();
  ASSERT_EQ(s.Get("/core/deadline").status, 200);
  // Held to the end of the test, so a later request must not reach code that takes this lock. The
  // plain websocket request below does not, since the lock is taken in the upgrade callback and
  // not in the error branch.
  std::lock_guard lock(s.probe.mu);
  ASSERT_TRUE(s.probe.http_deadline.has_value());
  EXPECT_GT(*s.probe.http_deadline, before);
  // The clock is read again after the reply, so it is later than the start of the request. A
  // deadline of start plus 30 s therefore stays within the bound however slow the machine is.
  EXPECT_LE(*s.probe.http_deadline, service::context::Clock::now() + std::chrono::seconds(30));

  // The websocket route without an upgrade is a bad request.
  const Response plain = s.Get("/core/ws/data");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Body(plain)["code"], 400);
}

TEST(HttpServer, NoDeadlineWhenTimeoutIsZero) {
  service::config::Config cfg = BaseConfig();
  cfg.Server.HTTP.Timeout = 0;
  Server s(cfg);
  // The status has to be asserted first: the field is empty as well when the handler did not run.
  ASSERT_EQ(s.Get("/core/deadline").status, 200);
  std::lock_guard lock(s.probe.mu);
  EXPECT_FALSE(s.probe.http_deadline.has_value());
}

TEST(HttpServer, GzipWhenAskedFor) {
  service::config::Config cfg = BaseConfig();
  cfg.GZIP.Enable = true;
  Server s(cfg);
  const Response zipped = s.Get("/core/echo", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // Unpacking and parsing the body shows that the compressed stream is complete, not merely
  // labelled as gzip.
  EXPECT_EQ(Value::parse(tests::http::Gunzip(zipped.body))["text"], std::string(2000, 'a'));

  // The same route on the same server without Accept-Encoding: enabling compression must not force
  // it on a client that did not ask.
  const Response plain = s.Get("/core/echo");
  EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
  EXPECT_EQ(Body(plain)["project"], "default");
}

TEST(HttpServer, AThrowingHandlerGets500AndTheServerKeepsServing) {
  Server s(BaseConfig());
  // The capture has to be open before the request is sent. It is read once the reply is in, so the
  // panic line must be logged before the client gets its answer.
  testing::internal::CaptureStderr();
  const Response failed = s.Get("/core/panic");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  // The client gets a general message. The exception's own text, "handler failed", is looked for
  // in the log alone.
  EXPECT_EQ(Body(failed), Value::parse(R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"));
  EXPECT_NE(log.find("[panic]: handler failed"), std::string::npos) << log;
  EXPECT_NE(log.find("stack="), std::string::npos) << log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Get("/core/echo").status, 200);
}

TEST(HttpServer, ThePanicLogsStackStartsAtTheThrowWithFileLineAddressFunctionAndSource) {
  Server s(BaseConfig());
  Response failed;
  const auto lines = tests::support::LogLinesOf([&] { failed = s.Get("/core/panic-here"); });
  EXPECT_EQ(failed.status, 500);
  const nlohmann::json* panic = nullptr;
  for (const auto& line : lines) {
    // The pointer leads into lines, which must stay alive and unchanged while panic is used.
    if (line.value("msg", "") == "[panic]: thrown here") panic = &line;
  }
  ASSERT_NE(panic, nullptr) << "no [panic] line";
  const std::string stack = (*panic)["stack"];
  // "%s:%d (0x%x)\n\t%s: %s\n" per frame.
  const std::regex frame(R"(([^\n]+):(\d+) \(0x([0-9a-f]+)\)\n\t([^\n]*): ([^\n]*)\n)");
  std::smatch m;
  // With match_continuous the match must begin at the first character, so text ahead of the first
  // frame fails here instead of being skipped. The match refers into stack, which is why stack is
  // a named string that outlives m.
  ASSERT_TRUE(std::regex_search(stack, m, frame, std::regex_constants::match_continuous)) << stack;
  const std::string file = m[1];
  EXPECT_TRUE(file.ends_with("tests/http/http_test.cpp")) << "the throw site first: " << stack;
  // kThrowLine is its own line plus two, so the signature of ThrowHere must stay on one line and
  // nothing, not even a comment, may be put between the constant and the throw. Moving the three
  // lines together is fine.
  EXPECT_EQ(std::stoi(m[2]), kThrowLine) << stack;
  EXPECT_NE(std::stoull(m[3], nullptr, 16), 0u);
  EXPECT_NE(std::string(m[4]).find("ThrowHere"), std::string::npos) << stack;
  // The source line, read from the file on disk (named relative to the build
  // directory in this build's debug info).
  EXPECT_EQ(std::string(m[5]), "throw std::runtime_error(\"thrown here\");") << stack;
  // Then the frames that called it, the route's handler among them, each in
  // the same form, and nothing else.
  const std::string rest = m.suffix();
  // Counts from one because the throw's own frame was already matched and cut off.
  std::size_t frames = 1;
  bool handler = false;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), frame); it != std::sregex_iterator(); ++it) {
    ++frames;
    // A calling frame shows the line it called from. The frame whose source text holds
    // "ThrowHere()" is thus the /panic-here handler, not ThrowHere itself, whose frame shows the
    // throw.
    if ((*it)[1].str().ends_with("tests/http/http_test.cpp") && (*it)[5].str().find("ThrowHere()") != std::string::npos) {
      handler = true;
    }
  }
  EXPECT_TRUE(handler) << stack;
  EXPECT_GT(frames, 3u);
  // Cutting out each well-formed frame must leave nothing. Any line of another form remains and is
  // printed with the failure.
  EXPECT_EQ(std::regex_replace(stack, frame, ""), "") << "a line out of form: " << stack;
}

std::string WriteLocales() {
  // A writable array, not a string literal: mkdtemp replaces the six X characters in place and
  // returns a pointer to this same array.
  char dir_template[] = "/tmp/http_test_locales_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) throw std::runtime_error("mkdtemp");
  const std::pair<const char*, const char*> files[] = {
      {"zh.yaml", "100030003: 未找到请求路由\n"},
      {"en.yaml", "100030003: route not found\n"},
      {"fr.yaml", "100030003: route introuvable\n"},
  };
  // The stream is a temporary, so each file is flushed and closed at the end of its statement,
  // before a server can read it.
  for (const auto& [name, text] : files) std::ofstream(std::string(dir) + "/" + name) << text;
  // The conversion to std::string copies the name before the local array it points into goes away.
  return dir;
}

TEST(HttpServer, LanguageFromLangThenLocaleHeaderThenAcceptLanguage) {
  const std::string dir = WriteLocales();
  service::config::Config cfg = BaseConfig();
  cfg.LocaleDir = dir;
  Server s(cfg);
  // Each case drops the strongest source of the one before. With lang=en both French headers lose;
  // then x-request-locale "en" beats Accept-Language "fr"; then "fr-CA" is served from fr.yaml,
  // there being no file for the region; with nothing given the reply is Chinese.
  struct Case {
    const char* target;
    tests::http::HeaderList headers;
    const char* want;
  } cases[] = {
      {"/core/x?lang=en", {{"x-request-locale", "fr"}, {"Accept-Language", "fr"}}, "route not found"},
      {"/core/x", {{"x-request-locale", "en"}, {"Accept-Language", "fr"}}, "route not found"},
      {"/core/x", {{"Accept-Language", "fr-CA, en;q=0.5"}}, "route introuvable"},
      {"/core/x", {}, "未找到请求路由"},
  };
  for (const Case& c : cases) {
    const Response r = s.Get(c.target, c.headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r)["message"], c.want) << c.target;
    // Only the message is translated. The detail stays the same in each of the four cases.
    EXPECT_EQ(Body(r)["detail"], "未找到请求路由");
  }
  // The checks above are EXPECTs, which do not leave the test when they fail, so the directory is
  // removed then too.
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, ProfilingRoutesOnlyWhenEnabledAndWithoutTheChain) {
  service::config::Config cfg = BaseConfig();
  {
    // Each server is built from cfg as it stands at that moment. The block ends this one before
    // the option is switched on for the next.
    Server off(cfg);
    const Response r = off.Get("/core/pprof/status");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r), kNoRoute);
  }
  cfg.Pprof.Enable = true;
  Server on(cfg);
  const Response status = on.Get("/core/pprof/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("Threads:"), std::string::npos);
  // The route lies under /core yet carries neither the trace header nor the token mark, which
  // shows that the chain was passed by.
  EXPECT_FALSE(status.HasHeader("X-Trace-Id"));
  EXPECT_FALSE(status.HasHeader("X-Token-Checked"));
  const Response threads = on.Get("/core/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The checks on
  // raw replies below use the same form.
  EXPECT_EQ(threads.body.rfind("threads: ", 0), 0u) << threads.body;
}

TEST(HttpServer, ApiDocumentWhenEnabled) {
  service::config::Config cfg = BaseConfig();
  {
    Server off(cfg);
    EXPECT_EQ(off.Get("/core/swagger/doc.json").status, 404);
  }
  cfg.Swagger = true;
  Server on(cfg);
  const Response doc = on.Get("/core/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  const Value d = Body(doc);
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(d["info"]["title"], "websocket数据服务");
  EXPECT_EQ(d["info"]["description"], "云平台websocket数据服务接口文档");
  EXPECT_EQ(d["basePath"], "/core");
  EXPECT_EQ(d["schemes"], Value({"http", "https"}));
  EXPECT_EQ(d["securityDefinitions"]["ApiKeyAuth"], Value({{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}));
  EXPECT_EQ(d["paths"], Value::object());
  EXPECT_TRUE(doc.HasHeader("X-Trace-Id"));  // behind the whole chain
  // Enabling the document does not open the whole path below it: another name there is still 404.
  EXPECT_EQ(on.Get("/core/swagger/missing.js").status, 404);
}

TEST(HttpServer, BadInputIsRefusedAndOthersAreStillServed) {
  service::config::Config cfg = BaseConfig();
  // The limit lies between the bodies used below: 5000 bytes are refused with 413, while 1000
  // bytes reach the handler, which answers "1000".
  cfg.Server.HTTP.MaxContentLength = 1024;
  Server s(cfg);
  const int port = s.Port();
  struct Case {
    std::string bytes;
    const char* want_status_line;
  } cases[] = {
      {"GET /core/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /core/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /core/echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    const std::string reply = tests::http::RawExchange(port, c.bytes);
    // The reply is compared up to the status code, so the reason phrase is left open.
    EXPECT_EQ(reply.rfind(c.want_status_line, 0), 0u) << reply.substr(0, 80);
  }
  EXPECT_EQ(Request(port, "POST", "/core/body", {}, std::string(1000, 'b')).body, "1000");
  // The interim 100 and the final 200 arrive on one connection and are checked as one text.
  // Connection: close ends the exchange, and the final "3" is the length of "abc" as the handler
  // counted it.
  const std::string continued = tests::http::RawExchange(
      port, "POST /core/body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nabc");
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << continued;
  EXPECT_TRUE(continued.ends_with("\r\n\r\n3")) << continued;

  // Idle and half-sent requests hold no thread: the server keeps answering.
  std::vector<std::unique_ptr<tests::http::IdleConnection>> idle;
  // Even numbers send nothing at all; odd ones send a request head without its closing blank line.
  // That makes 150 of each, kept open by the vector until the test ends.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<tests::http::IdleConnection>(
        port, i % 2 == 0 ? std::string() : std::string("GET /core/echo HTTP/1.1\r\nHost: x\r\n")));
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s.Get("/core/echo").status, 200) << i;
}

TEST(HttpServer, AStalledClientIsClosedAfterTheReadTimeout) {
  // Built on the engine directly because the read timeout is set in its own options; the
  // configuration used by the other tests is not involved.
  engine::Engine e;
  e.GET("/", [](engine::RequestContext& c) { c.Data(200, "text/plain", "ok"); });
  engine::ServerOptions options;
  options.Host = "127.0.0.1";
  options.ReadTimeout = std::chrono::milliseconds(200);
  engine::HttpServer server(e, options);
  server.Start();
  // The blank line that would end the head is left out, so the server keeps waiting for the rest
  // and the read timeout applies.
  tests::http::IdleConnection stalled(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  // The ten seconds are just a bound on the test's wait; the server's own limit is the 200 ms set
  // above.
  EXPECT_TRUE(stalled.ClosedByServer(std::chrono::seconds(10)));
  EXPECT_EQ(Request(server.Port(), "GET", "/").body, "ok");
  server.Stop();
  server.Stop();  // idempotent
}

TEST(HttpServer, HandlersRunOnWorkersAndStopLetsRequestsInProgressFinish) {
  // One I/O thread: were the chain run on it, the blocked handler would keep
  // the second request from ever being read.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool entered = false;
  engine::Engine e;
  e.GET("/wait", [&](engine::RequestContext& c) {
    std::unique_lock lock(mu);
    // The flag is kept beside the notification so that the test also sees it when the handler got
    // here before the test began to wait.
    entered = true;
    cv.notify_all();
    // The bounded wait turns a lost release into the reply "timed out", which the last check tells
    // from "released", instead of a hang.
    const bool ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    c.Data(200, "text/plain", ok ? "released" : "timed out");
  });
  e.GET("/release", [&](engine::RequestContext& c) {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
    c.Data(200, "text/plain", "ok");
  });
  engine::ServerOptions options;
  options.Host = "127.0.0.1";
  options.IoThreads = 1;
  options.Workers = 2;
  engine::HttpServer server(e, options);
  server.Start();
  const int port = server.Port();

  std::string waited;
  std::thread waiter([&] { waited = Request(port, "GET", "/wait").body; });
  {
    std::unique_lock lock(mu);
    // Stop may be called only after this point: called earlier, it could come before /wait was
    // read, and there would be no request in progress to finish.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; })) << "the handler never ran";
  }
  tests::http::IdleConnection idle(port);
  // Stop while /wait is in progress: it still gets its reply; the idle
  // connection is closed.
  std::thread stopper([&] { server.Stop(); });
  // The closed idle connection shows that the stop has begun while the handler is still blocked.
  // The release therefore falls within the stop, which is the case being tested.
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  waiter.join();
  stopper.join();
  EXPECT_EQ(waited, "released");
}

// Building the limiter does not need a reachable Redis. Tests also pass an address where nothing
// listens, and the failure then shows on the request.
std::shared_ptr<service::web::middleware::Limiter> RedisLimiterAt(const std::string& addr) {
  service::redisdb::Redis redis;
  redis.Addrs = {addr};
  std::shared_ptr<service::redisdb::Ring> ring = service::redisdb::NewRing(true, 0, redis);
  return std::make_shared<service::web::middleware::RedisLimiter>(std::move(ring));
}

TEST(HttpServer, RateLimitPerProjectInRedis) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  const std::string addr = redis.host + ":" + std::to_string(redis.port);
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Count = 1;
  Server s(cfg, RedisLimiterAt(addr));
  // Process id and clock make the project new for each run, so a count left in Redis by an earlier
  // run cannot use up the allowance of one.
  const std::string project = "http-test-" + std::to_string(getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

  // An unknown path passes the limiter before the no-route reply.
  const Response first = s.Get("/core/nothing", {{"x-request-project", project}});
  EXPECT_EQ(first.status, 404);
  // With a count of one, the first request takes the whole allowance and leaves 0 although it is
  // let through.
  EXPECT_EQ(first.Header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(first.Header("X-Token-Checked"), "1");

  // Each window lets one request through: within a burst some land in a
  // window already used, however slow the machine.
  std::optional<Response> refused;
  for (int i = 0; i < 50 && !refused; ++i) {
    // The project comes as a query parameter here and as a header above; both names are the same.
    Response r = s.Get("/core/echo?x-request-project=" + project);
    if (r.status == 429) refused = std::move(r);
  }
  ASSERT_TRUE(refused.has_value()) << "a burst of 50 requests was never limited";
  const Response& second = *refused;
  EXPECT_EQ(Body(second)["code"], 429);
  EXPECT_EQ(second.Header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(second.Header("X-RateLimit-Limit"), "1");
  EXPECT_GT(std::stoll(second.Header("X-RateLimit-Delay")), 0);

  // A request without a project counts against "default".
  s.Get("/core/echo");
  service::redisdb::Redis config;
  config.Addrs = {addr};
  auto ring = service::redisdb::NewRing(true, 0, config);
  const auto& ctx = service::context::Background();
  // The limiter puts "rate:" before the key it is given, as its own test below shows. The
  // middleware's key is thus the project followed by ":rate".
  EXPECT_EQ(ring->Do(ctx, {"EXISTS", "rate:" + project + ":rate"}).integer, 1);
  EXPECT_EQ(ring->Do(ctx, {"EXISTS", "rate:default:rate"}).integer, 1);
  // The test removes the key it made up. The one for "default" is shared by requests without a
  // project and is left alone.
  ring->Do(ctx, {"DEL", "rate:" + project + ":rate"});
}

TEST(HttpServer, RateLimitStoreFailureIsABadRequest) {
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Count = 5;
  Server s(cfg, RedisLimiterAt("127.0.0.1:1"));  // nothing listens there
  const Response r = s.Get("/core/echo");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], 100030006);
  // Without a localiser the message is the error's text: the store's failure.
  EXPECT_EQ(Body(r)["message"], Body(r)["detail"]);
  EXPECT_NE(Body(r)["detail"], "");
}

// The program's lane of the checks before the chain is the one the limiter
// asks on: with its one thread held, a request's question waits there.
TEST(HttpServer, RateLimitAsksOnTheLaneTheProgramHands) {
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Count = 5;
  auto lane = std::make_shared<engine::CheckLane>(1, 16);
  std::promise<void> release;
  // A shared future can be copied into the callback, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  // Occupies the lane's one thread until release is set. It has to be queued before the request,
  // so that the limiter's question finds the thread taken.
  lane->Run(service::context::Background(), std::chrono::seconds(30),
            [released](const service::context::Context&) { released.wait(); }, [](std::exception_ptr) {});
  Server s(cfg, RedisLimiterAt("127.0.0.1:1"), nullptr, lane);  // nothing listens there
  std::optional<Response> answer;
  // The request cannot be answered until the lane is free, so it runs beside the test's thread,
  // which has to do the freeing.
  std::thread client([&] { answer = s.Get("/core/echo"); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the question is queued. The ten-second bound lets a limiter that asks elsewhere
  // fail the next check instead of looping on.
  while (lane->Waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An EXPECT and not an ASSERT: leaving the test here would skip the release and the join, and
  // destroying a thread that was not joined ends the process.
  EXPECT_EQ(lane->Waiting(), 1u) << "the limiter's question did not wait on the lane handed in";
  release.set_value();
  client.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);  // the store's failure, asked once the lane was free
}

// What ends before the limiter costs the project nothing of its allowance,
// though the limiter's store is now asked before the chain: a token the
// check before the chain refused, what CORS answers itself, and the
// profiling routes, which run no middleware.
TEST(HttpServer, RateLimitCountsOnlyWhatReachesIt) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  cfg.RateLimiter.Count = 1;
  cfg.CORS.Enable = true;
  cfg.CORS.AllowOrigins = {"http://allowed.example"};
  cfg.CORS.AllowMethods = {"GET"};
  cfg.Pprof.Enable = true;
  engine::PrepareFunc refuse_marked = [](app::RequestContext& c, std::function<void()> done) {
    // The mark has to be set before done is called, since the chain reads it to answer 401. done
    // is called for marked and unmarked requests alike, as that is what lets the request go on.
    if (c.HasHeader("X-Refuse")) c.MarkRefusedAhead();
    done();
  };
  Server s(cfg, RedisLimiterAt(redis.host + ":" + std::to_string(redis.port)), refuse_marked);
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    tests::http::HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"refused token", "GET", "/core/echo", {{"X-Refuse", "1"}}, 401},
      {"origin refused", "GET", "/core/echo", {{"Origin", "http://other.example"}}, 403},
      {"preflight", "OPTIONS", "/core/echo", {{"Origin", "http://allowed.example"}}, 204},
      {"profiling", "GET", "/core/pprof/status", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One project for each case, so that the request counted in one case does not use up the
    // allowance of the next.
    const std::string project = "http-test-" + std::to_string(getpid()) + "-" + c.name;
    tests::http::HeaderList headers = c.headers;
    headers.emplace_back("x-request-project", project);
    // Three requests against a count of one: had any of them been counted, the request after the
    // loop would be refused with 429. It must get 200 and leave 0, being the first one counted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(s.Port(), c.method, c.target, headers).status, c.status);
    const Response counted = s.Get("/core/echo", {{"x-request-project", project}});
    EXPECT_EQ(counted.status, 200);
    EXPECT_EQ(counted.Header("X-RateLimit-Remaining"), "0");
  }
}

// With the limiter's store frozen, every request waits for it; none holds
// a worker of the chains meanwhile: a profiling page (no middleware, so no
// limiter) is served at once during a burst, and the burst is answered at
// the limiter's deadline with the store's failure.
TEST(HttpServer, RateLimitOnAFrozenStoreHoldsNoWorker) {
  // Freezing stops the whole Redis process, so this test works on a server of its own and not on
  // the one other tests share.
  VESPRIN_OWN_SERVER(redis, "redis");
  service::config::Config cfg = BaseConfig();
  cfg.RateLimiter.Enable = true;
  // Far above the 102 requests sent here, so none is refused for its rate, and a 400 below stands
  // for the store's failure.
  cfg.RateLimiter.Count = 1000;
  cfg.Pprof.Enable = true;
  Server s(cfg, RedisLimiterAt(redis->Info().Address()));
  ASSERT_EQ(s.Get("/core/echo").status, 200);  // the ring's connection made

  constexpr int kBurst = 100;  // workers: the server's own 16
  // Sized in advance: each client thread writes its own element and nothing is resized, so no lock
  // is needed. The joins come before the results are read.
  std::vector<int> status(kBurst, 0);
  std::vector<std::chrono::steady_clock::duration> took(kBurst);
  {
    // The freeze lasts as long as this object. The clients are joined inside the block, so Redis
    // stays frozen until the last of them has its answer.
    tests::support::Frozen frozen(redis->Pid());
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        try {
          // An exception leaving a thread's function would end the process. Here it becomes -1,
          // which fails the status check for that request alone.
          status[i] = s.Get("/core/echo").status;
        } catch (const std::exception&) {
          status[i] = -1;
        }
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    // Gives the burst time to reach the limiter, so that the page is asked for while the requests
    // are waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    const Response page = s.Get("/core/pprof/status");
    const auto page_took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page_took, std::chrono::seconds(2)) << "the page waited for workers held by the limiter";
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(status[i], 400) << "request " << i;
  const auto slowest = *std::max_element(took.begin(), took.end());
  EXPECT_LT(slowest, app::kRateLimitTimeout + std::chrono::seconds(2)) << "a request waited past the limiter's deadline";
}

}  // namespace

namespace {

TEST(RedisLimiter, BurstOfCountThenRefusedUntilACellFrees) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  service::redisdb::Redis config;
  config.Addrs = {redis.host + ":" + std::to_string(redis.port)};
  std::shared_ptr<service::redisdb::Ring> ring = service::redisdb::NewRing(true, 0, config);
  // The ring is shared with the limiter, not moved into it, because the test uses it afterwards to
  // look at the stored key and delete it.
  service::web::middleware::RedisLimiter limiter(ring);
  const std::string key = "burst-" + std::to_string(getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Five a minute: a cell frees only after 12 s, so a slow machine cannot
  // free one between the requests below.
  const service::web::middleware::Limit limit{5, 5, std::chrono::minutes(1)};
  const auto& ctx = service::context::Background();
  // Each call takes one of the five, so what remains runs from 4 down to 0, and the fifth call is
  // still allowed.
  for (std::int64_t want_remaining : {4, 3, 2, 1, 0}) {
    const auto r = limiter.Allow(ctx, key, limit, 1);
    EXPECT_EQ(r.Allowed, 1);
    EXPECT_EQ(r.Remaining, want_remaining);
    // A negative wait stands for an allowed request; the refused one below gets a positive wait.
    EXPECT_LT(r.RetryAfter.count(), 0);
  }
  const auto refused = limiter.Allow(ctx, key, limit, 1);
  EXPECT_EQ(refused.Allowed, 0);
  EXPECT_EQ(refused.Remaining, 0);
  EXPECT_GT(refused.RetryAfter.count(), 0);
  // In milliseconds: five cells a minute is one every 60 / 5 = 12 s, the longest a caller has to
  // wait for one.
  EXPECT_LE(refused.RetryAfter.count(), 12000);
  const auto ttl = ring->Do(ctx, {"PTTL", "rate:" + key}).integer;
  // PTTL answers -1 for a key without expiry, so this also checks that the limiter's keys do not
  // stay in Redis for good. The upper bound is five cells of 12 s, one minute.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  ring->Do(ctx, {"DEL", "rate:" + key});
}

}  // namespace
