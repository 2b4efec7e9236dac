// The API-document page from outside: every file the page loads is served
// with its content type, the page's configuration names doc.json and hides
// the models section, and a real headless browser (Debian's chromium) renders
// the document's title and no models section, also for a document that has
// models.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "service/app/http_server.h"
#include "service/app/swagger.h"
#include "service/json/value.h"
#include "tests/http/client.h"
#include "tests/support/require.h"

namespace {

namespace app = service::app;
using service::json::Value;
using tests::http::Request;
using tests::http::Response;

// The service's router with one more route: the page over a document that
// has a model, under /other.
class TestRouter : public app::IRouter {
 public:
  // The first test fetches everything under this prefix; the extra route in Register spells out
  // its own full path.
  std::string Prefixes() const override { return "/core"; }
  void Register(app::Engine& e) override {
    Value doc = Value::parse(app::SwaggerDoc());
    doc["info"]["title"] = "with models";
    // A definition gives the page something it could list as a model, so finding no models section
    // in the browser proves that the section is hidden and not just empty.
    doc["definitions"] = {{"ThingModel", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}}};
    // The operation refers to ThingModel, so the browser test can check that "/thing" is listed
    // while the model's name is not.
    doc["paths"] = {{"/thing",
                     {{"get",
                       {{"summary", "a thing"},
                        {"responses", {{"200", {{"description", "ok"}, {"schema", {{"$ref", "#/definitions/ThingModel"}}}}}}}}}}}};
    // The wildcard lets one handler answer for index.html, its scripts and doc.json alike. The
    // document is turned into text here, once, at registration.
    e.GET("/other/swagger/*any", app::SwaggerHandler(doc.dump()));
  }
};

struct Server {
  // The server is given a pointer to this router, so the router is declared first and thereby
  // destroyed last.
  TestRouter router;
  std::unique_ptr<app::Server> server;
  Server() {
    service::config::Config cfg;
    cfg.ServerName = "swagger-test";
    cfg.RunMode = "release";
    cfg.Server.HTTP.Host = "127.0.0.1";
    cfg.Swagger = true;
    server = app::InitHttpServer(app::Http{&router, {}}, nullptr, cfg);
    // No port is configured above; callers take it from server->Port() once the server has
    // started.
    server->Start();
  }
  Response Get(const std::string& target) const { return Request(server->Port(), "GET", target); }
};

TEST(SwaggerPage, EveryFileThePageLoadsIsServedWithItsContentType) {
  Server s;
  const Response page = s.Get("/core/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.Get("/core/swagger/").body, page.body) << "the folder is the page";

  // The files the page names, and the one the configuration names.
  std::set<std::string> loaded;
  // Group 1 is the name without a leading "./" or "/", so href="./index.css" yields "index.css".
  const std::regex ref(R"re((?:href|src)="\.?/?([^"]+)")re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), ref); it != std::sregex_iterator(); ++it) {
    loaded.insert((*it)[1]);
  }
  for (const char* name : {"swagger-ui.css", "index.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                           "swagger-initializer.js", "favicon-32x32.png", "favicon-16x16.png"}) {
    EXPECT_EQ(loaded.count(name), 1u) << name << " is not loaded by the page";
  }
  // The page's markup does not name these two, so the pattern above cannot find them and they are
  // added by hand.
  loaded.insert("doc.json");
  loaded.insert("oauth2-redirect.html");
  for (const std::string& name : loaded) {
    SCOPED_TRACE(name);
    const Response r = s.Get("/core/swagger/" + name);
    // A file that is not served ends the whole test here, and the trace above tells which one it
    // was.
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
    // Scripts are the default and a suffix overrides it: "favicon-16x16.png" becomes image/png,
    // while "swagger-ui-bundle.js" keeps this value.
    std::string want = "application/javascript; charset=utf-8";
    if (name.ends_with(".css")) want = "text/css; charset=utf-8";
    if (name.ends_with(".png")) want = "image/png";
    if (name.ends_with(".html")) want = "text/html; charset=utf-8";
    if (name == "doc.json") want = "application/json; charset=utf-8";
    EXPECT_EQ(r.Header("Content-Type"), want);
    EXPECT_TRUE(r.HasHeader("X-Trace-Id")) << "behind the whole chain";
  }
  EXPECT_GT(s.Get("/core/swagger/swagger-ui-bundle.js").body.size(), 500000u) << "the real bundle";
  // A PNG file starts with the byte 0x89 and then the letters "PNG", hence the offset of 1.
  EXPECT_EQ(s.Get("/core/swagger/favicon-16x16.png").body.substr(1, 3), "PNG");

  const std::string config = s.Get("/core/swagger/swagger-initializer.js").body;
  EXPECT_NE(config.find(R"(url: "doc.json")"), std::string::npos) << config;
  // In swagger-ui a depth of -1 hides the models section completely, whereas 0 would only collapse
  // it.
  EXPECT_NE(config.find("defaultModelsExpandDepth: -1"), std::string::npos) << config;
  EXPECT_EQ(config.find("petstore"), std::string::npos) << "the package's own initializer";

  EXPECT_EQ(s.Get("/core/swagger/missing.js").status, 404);
  EXPECT_EQ(Value::parse(s.Get("/core/swagger/doc.json").body)["info"]["title"], "websocket数据服务");
}

// The page as chromium renders it (its DOM once the page has settled), or ""
// when the browser cannot run.
std::string Render(const std::string& url, std::string& why) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) {
    why = "no headless browser: install Debian's chromium (scripts/install-deps)";
    return "";
  }
  // The process id keeps test processes running side by side apart. Renders within one process
  // reuse the path, so it is removed before and after each run.
  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("swagger-test-profile-" + std::to_string(getpid()));
  std::filesystem::remove_all(profile);
  // The shell runs this line, so the URL must hold no single quote. Chromium's error output is
  // dropped, which leaves only the DOM to read, and the virtual time budget lets the page's
  // scripts and timers run before the dump.
  const std::string command = std::string("timeout 120 ") + chromium +
                              " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --disable-dev-shm-usage --user-data-dir=" +
                              profile.string() + " --virtual-time-budget=15000 --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  // If popen fails, `why` stays as it was and the result is empty.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 65536> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // This is the raw wait status, not the exit code: when `timeout` ends the browser with code
    // 124, the message says 124 * 256 = 31744.
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) why = "chromium ended with status " + std::to_string(status);
  }
  std::filesystem::remove_all(profile);
  return out;
}

TEST(SwaggerPage, AHeadlessBrowserShowsTheDocumentWithoutItsModels) {
  Server s;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.server->Port());
  std::string why;
  const std::string dom = Render(base + "/core/swagger/index.html", why);
  if (dom.empty()) VESPRIN_SKIP_OR_FAIL(why.empty() ? "chromium printed nothing" : why);
  // swagger-ui's own elements: the document's title from doc.json.
  EXPECT_NE(dom.find("swagger-ui"), std::string::npos) << dom.substr(0, 2000);
  // The heading may be h1 or h2, and the pattern stops after the title, so whatever follows it in
  // the heading does not matter.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<h[12] class="title">websocket数据服务)"))) << dom.substr(0, 4000);
  EXPECT_NE(dom.find("云平台websocket数据服务接口文档"), std::string::npos);
  // The closing quote is left out on purpose, so that a longer class list starting with "models"
  // is found too.
  EXPECT_EQ(dom.find("class=\"models"), std::string::npos) << "a models section";

  // A document with a model: its operation shows, its models section does not.
  const std::string other = Render(base + "/other/swagger/index.html", why);
  // The browser has already rendered one page by now, so an empty result is a failure here and no
  // reason to skip.
  ASSERT_FALSE(other.empty()) << why;
  EXPECT_TRUE(std::regex_search(other, std::regex(R"(<h[12] class="title">with models)"))) << other.substr(0, 4000);
  EXPECT_NE(other.find("/thing"), std::string::npos) << "the operation is listed";
  EXPECT_EQ(other.find("class=\"models"), std::string::npos) << "a models section";
  EXPECT_EQ(other.find("ThingModel"), std::string::npos) << "the model is shown";
}

}  // namespace
