/*
 * Checks the accepted run modes, which configuration problems InitHttpServer turns into
 * FatalStartupError and which it tolerates, and the header of the API document. The servers are
 * built but never started, so no port is bound. EmptyRouter supplies the prefix and a registration
 * that fails halfway.
 */
#include "service/app/http_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/app/swagger.h"
#include "service/json/value.h"

namespace service::app {
namespace {

// Adds one route and then throws, so a test can tell a partly completed registration from one that
// never ran.
class EmptyRouter : public IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  void Register(Engine& e) override {
    registered = true;
    e.GET("/core/thrown", [](RequestContext&) {});
    throw std::runtime_error("ignored by the set-up");
  }
  bool registered = false;
};

TEST(EngineMode, AcceptedModes) {
  EXPECT_EQ(EngineMode(""), "debug");
  EXPECT_EQ(EngineMode("debug"), "debug");
  EXPECT_EQ(EngineMode("release"), "release");
  EXPECT_EQ(EngineMode("test"), "test");
  // Caught by hand because the message is examined too: it must name the refused value and an
  // accepted mode.
  try {
    EngineMode("prod");
    FAIL() << "no error for an unknown mode";
  } catch (const FatalStartupError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("prod"), std::string::npos);
    EXPECT_NE(text.find("release"), std::string::npos);
  }
}

// A valid starting point from which each case changes one thing; mode "test" also avoids the route
// listing of "debug".
config::Config Base() {
  config::Config app;
  app.ServerName = "t";
  app.RunMode = "test";
  return app;
}

TEST(InitHttpServer, StartUpProblemsThatStopTheProcess) {
  EmptyRouter router;
  const Http http{&router, {}};

  config::Config bad_mode = Base();
  bad_mode.RunMode = "fast";
  EXPECT_THROW(InitHttpServer(http, nullptr, bad_mode), FatalStartupError);

  config::Config bad_cors = Base();
  bad_cors.CORS.Enable = true;
  bad_cors.CORS.AllowOrigins = {"*"};
  // Allowing any origin together with credentials is the contradiction that must be refused.
  bad_cors.CORS.AllowCredentials = true;
  EXPECT_THROW(InitHttpServer(http, nullptr, bad_cors), FatalStartupError);

  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("locales_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // set-up reads the directory.
  std::ofstream(dir / "not a tag!.yaml") << "a: b\n";
  config::Config bad_locale = Base();
  bad_locale.LocaleDir = dir.string();
  EXPECT_THROW(InitHttpServer(http, nullptr, bad_locale), FatalStartupError);
  std::filesystem::remove_all(dir);

  // A locale directory that does not exist only turns localisation off; a
  // router whose registration fails is used as far as it got.
  config::Config missing_locale = Base();
  missing_locale.LocaleDir = "/nonexistent/locales";
  // Declared outside the macro so that the result can be examined after it.
  std::unique_ptr<Server> server;
  EXPECT_NO_THROW(server = InitHttpServer(http, nullptr, missing_locale));
  EXPECT_TRUE(router.registered);
  ASSERT_NE(server, nullptr);
  // Only "/core/thrown" is expected, the route added before the throw.
  EXPECT_EQ(server->GetEngine().Routes().size(), 1u);
}

TEST(Swagger, DocumentHeader) {
  const json::Value doc = json::Value::parse(SwaggerDoc());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["info"]["version"], "");
  EXPECT_EQ(doc["basePath"], "/core");
}

}  // namespace
}  // namespace service::app
