// The configuration's etcd layer with a real etcd document under the
// program's loading steps: environment over file over etcd, keys that only
// the document sets survive, later document keys win, and an unreachable
// etcd fails start-up with the connection error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/app/config/config.h"
#include "service/config/loader.h"
#include "service/etcd/client.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;
namespace support = tests::support;
using service::context::Background;

// Checks how app::config::Load combines its sources. Each test writes a YAML file into a directory
// of its own, loads it and compares the resulting Config, or the text of the exception. The store
// is reset before and after a test, so one load does not start from what another left there. The
// first test fills a prefix named after the process id; the second points the file at a port where
// no etcd answers.
class EtcdConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::config::ResetStore();
    // The process id and the test name together keep runs on one machine out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("etcd_config_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The environment belongs to the whole process and wins over the file, so a value left set
    // would replace ServerName in the next test.
    unsetenv("App.ServerName");
    fs::remove_all(dir_);
    service::config::ResetStore();
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(EtcdConfigTest, EnvironmentOverFileOverEtcdDocument) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  const std::string endpoint = "http://" + server.Address();
  const std::string prefix = "/vesprin-test/config/" + std::to_string(getpid()) + "/pro";
  service::etcd::Config etcd;
  etcd.Endpoints = {endpoint};
  etcd.DialTimeout = 5;
  auto client = service::etcd::New(etcd);
  // Read in key order: the JSON document after the YAML one wins.
  client->Put(Background(), prefix + "/a.yaml",
              "App:\n  ServerName: from-etcd\n  RunMode: from-etcd\n  LocaleDir: from-etcd-a\n"
              "  Swagger: true\nHtml: from-etcd\n");
  client->Put(Background(), prefix + "/b.json", R"({"App":{"LocaleDir":"from-etcd-b"}})");
  // Outside the prefix: not read.
  client->Put(Background(), prefix + "x.json", R"({"SVG":"not-read"})");

  // EtcdConfig ends in a slash, so it covers prefix/a.yaml and prefix/b.json, while the key ending
  // in x.json shares the prefix text but not the slash.
  const std::string path = Write("config.yaml", "App:\n  ServerName: from-file\n  RunMode: from-file\n"
                                                "  EtcdConfig: " + prefix + "/\n  Etcd:\n    Endpoints: [" +
                                                    endpoint + "]\n    DialTimeout: 5\n");
  setenv("App.ServerName", "from-env", 1);
  app::config::Config config;
  app::config::Load(path, config);
  EXPECT_EQ(config.App.ServerName, "from-env");
  EXPECT_EQ(config.App.RunMode, "from-file");
  EXPECT_EQ(config.App.LocaleDir, "from-etcd-b");
  // Only a.yaml sets Swagger. It is still true after b.json brought its own App object, so objects
  // are merged key by key, not replaced.
  EXPECT_TRUE(config.App.Swagger);
  EXPECT_EQ(config.Html, "from-etcd");
  EXPECT_EQ(config.SVG, "");
  // Passed without the slash so that the x.json key goes too.
  client->DeletePrefix(Background(), prefix);
}

TEST_F(EtcdConfigTest, UnreachableEtcdFailsTheLoad) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::FreePort());
  const std::string path = Write("config.yaml", "App:\n  ServerName: core\n  EtcdConfig: /pro.json\n"
                                                "  Etcd:\n    Endpoints: [" + closed + "]\n    DialTimeout: 1\n");
  app::config::Config config;
  try {
    app::config::Load(path, config);
    // Reached only when Load returns, in which case the catch block below has nothing to compare.
    ADD_FAILURE() << "loaded without etcd";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "读配置,etcd连接创建错误: 创建etcd客户端错误: context deadline exceeded (etcd " + closed + ")");
  }
}

}  // namespace
