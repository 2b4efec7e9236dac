// Start-up as a whole. The configuration loads once per process, so this
// binary holds one start-up.
#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expression_kinds.h"
#include "tests/support/mq_double.h"

namespace app {
namespace {

namespace sc = service;
namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// Makes the end of a part visible: the destructor body runs before Base's own, so the name is
// logged as the release begins. Base has to be default-constructible and have a virtual
// destructor, since the parts are held through pointers to Base.
template <class Base>
class Recorded : public Base {
 public:
  Recorded(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Recorded() override { log_.push_back("release " + name_); }

 private:
  // A reference, so the vector must outlive the recorded parts.
  Log& log_;
  std::string name_;
};

TEST(Init, FailingServerSetUpReleasesTheWiringAndKeepsTheError) {
  const fs::path path = fs::temp_directory_path() / ("vesprin-init-" + std::to_string(getpid()) + ".yaml");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // Init reads it.
  std::ofstream(path) << "App:\n  ServerName: \"\"\n  Version: \"9.9\"\n  Log:\n    Output: stderr\n"
                       << "Script:\n  handlerTimeout: 2500\n";

  Log log;
  // The seven factories replaced below return recorded parts; whatever else the defaults hold
  // stays as it is.
  Factories f = DefaultFactories();
  f.InitRedisDB = [&](const sc::redisdb::Redis&) {
    return std::make_unique<Recorded<sc::redisdb::Client>>(log, "redis");
  };
  f.InitAuth = [&](sc::redisdb::Client&, const sc::config::JWTAuth&) {
    return std::make_unique<Recorded<sc::pkg::auth::Auther>>(log, "auth");
  };
  f.NewEtcd = [&](const sc::etcd::Config&) { return std::make_unique<Recorded<sc::etcd::Client>>(log, "etcd"); };
  f.InitAPIClient = [&](sc::etcd::Client&, const apiclient::config::Config&) {
    return std::make_unique<Recorded<apiclient::Client>>(log, "api");
  };
  f.InitDB = [&](const sc::gormdb::DBConfig&) { return std::make_unique<Recorded<sc::gormdb::Client>>(log, "sql"); };
  f.NewMQ = [&](const sc::mq::Config&, const sc::mq::HandOffOptions&) {
    return std::make_unique<Recorded<tests::support::NullMQ>>(log, "mq");
  };
  f.InitCron = [&] { return std::make_unique<Recorded<sc::cron::Cron>>(log, "cron"); };

  try {
    // The empty ServerName fails the start-up after the parts are built. Init owns the wiring in a
    // local pointer, so unwinding has filled the log before the handler runs.
    Init(sc::context::Background(), {SetConfigFile(path.string()), SetVersion("v-test")}, f);
    FAIL() << "Init did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "服务名为空");
  }
  fs::remove(path);
  // A part goes before what it was built from: api took the etcd client and auth the Redis client,
  // so etcd and redis are released after them.
  EXPECT_EQ(log, (Log{"release mq", "release cron", "release sql", "release api", "release etcd", "release auth",
                      "release redis"}));
  // The framework version is fixed whatever the file says.
  EXPECT_EQ(config::C.App.Version, "4.0");
  // The flow modules started before the wiring.
  EXPECT_EQ(sc::flow::expr::Visitors().size(), sc::flow::ExpressionKinds().size());
}

}  // namespace
}  // namespace app
