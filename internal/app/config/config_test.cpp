/*
 * Checks how a file, the environment and the defaults end up in a Config record, and what the
 * loading prints or ends the process with. Most cases write a small YAML file into a folder of
 * their own, run Load on a local record and read the captured standard error. The process-wide C
 * can be loaded once per process, so the failing MustLoad calls run in child processes and leave
 * the parent's single load to the one case that needs it. The key store behind service::config is
 * shared between loads, which is why the fixture resets it first.
 */
#include "internal/app/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "service/config/loader.h"

namespace app::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // In this style the child starts the binary afresh and runs the test up to its death statement,
  // so it goes through SetUp itself and has a folder named after its own process id.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    // Get takes no record, so loaded keys live in a store of the process; without the reset a case
    // could see those of the case before it.
    service::config::ResetStore();
    // Process id and test name together keep parallel runs and neighbouring cases out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("app_config_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // A death test's child ends in exit() before TearDown: its folder goes at exit.
    static bool registered = false;
    // Set for every case, while the handler is registered once: the handler captures nothing and
    // removes whatever folder was noted last.
    MadeDir() = dir_;
    if (!registered) {
      std::atexit([] {
        // The overload with an error code does not throw for a file system error, which would be
        // fatal in an exit handler. After a normal TearDown the folder is already gone and the
        // call finds nothing to do.
        std::error_code ec;
        fs::remove_all(MadeDir(), ec);
      });
      registered = true;
    }
  }
  // The path is constructed by the first call in SetUp, before std::atexit runs. Exit goes in
  // reverse order, so the handler still finds it alive; registering first would turn that round.
  static fs::path& MadeDir() {
    static fs::path dir;
    return dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path for the loader. The temporary stream closes with its statement, so the
  // text is on file by then, and a repeated name replaces the earlier file.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
};

// Secrets sit at several depths, and the MySQL password is empty to show that masking leaves empty
// values alone. MaxFreeDiskSpaceForBackup is quoted on purpose: the text "1024" has to arrive as a
// number.
const char* kYaml = R"(App:
  ServerName: core
  RunMode: debug
  PrintConfig: false
  Etcd:
    Endpoints: []
    Password: etcd-secret
  Redis:
    Addrs: [127.0.0.1:6379]
    Password: redis-secret
  Gorm:
    MySQL:
      Password: ""
  JWTAuth:
    SigningKey: jwt-key
  API:
    ak: access
    sk: secret
    services:
      core:
        metadata: {zone: a}
  TSDB:
    Influx2:
      Token: tsdb-token
  FileServer:
    MinioConfig:
      AccessKeyID: minio-id
      SecretAccessKey: minio-secret
MaxFreeDiskSpaceForBackup: "1024"
Warningkind: w
)";

TEST_F(ConfigTest, LoadFillsTheRecordAndMasksSecretsInTheLoadLines) {
  Config config;
  ::testing::internal::CaptureStderr();
  Load(Write("config.yaml", kYaml), config);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.App.ServerName, "core");
  EXPECT_EQ(config.App.Redis.Password, "redis-secret");
  EXPECT_EQ(config.App.API.AK, "access");
  EXPECT_EQ(config.App.API.Services.at("core").Metadata.at("zone"), "a");
  EXPECT_EQ(config.MaxFreeDiskSpaceForBackup, 1024u);
  EXPECT_EQ(config.Warningkind, "w");
  // The store is asked by dotted path and by the key as the file spells it, "ak", not by the
  // member's name AK; it holds the unmasked value.
  EXPECT_EQ(service::config::Get("App.API")["ak"], "access");

  // Pins the time stamp, one of the two load headings, and the start of the record with Version
  // still empty: the fixed version is set by start-up, not by Load.
  const std::regex line_start(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (文件配置|合并配置): \{App:\{Version: ServerName:core)");
  std::size_t count = 0;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    EXPECT_TRUE(std::regex_search(lines.substr(start, end - start), line_start)) << lines.substr(start, end - start);
    ++count;
    // A last line without a line end makes find return npos; moving to the end of the text then
    // stops the loop.
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  // One line after the file layer and one after the merge. A warning about an unknown key would be
  // a third line, so this also shows that the keys of kYaml are known.
  EXPECT_EQ(count, 2u);
  for (const char* secret : {"etcd-secret", "redis-secret", "jwt-key", "access", "secret", "tsdb-token", "minio-id",
                             "minio-secret"}) {
    // The record is printed as name:value, so a leaked value would follow a colon. Searching for
    // the bare word could hit harmless text for values as plain as "access" or "secret".
    EXPECT_EQ(lines.find(std::string(":") + secret), std::string::npos) << secret;
  }
  EXPECT_NE(lines.find("Password:******"), std::string::npos);
  EXPECT_NE(lines.find("MySQL:{Host: Port:0 User: Password: DBName:"), std::string::npos);  // empty stays empty
}

TEST_F(ConfigTest, AnUnknownKeyIsNamedInAWarningAndTheLoadGoesOn) {
  Config config;
  const std::string path = Write("config.yaml",
                                 "App:\n  ServerName: core\n  Server:\n    HTTP:\n      Prot: 18081\n      port: 18082\n"
                                 "  API:\n    services:\n      core: {metadata: {zone: a}}\n"
                                 "Script:\n  heaplimit: 64\nStopGrace: 3\nMisspelt: 1\n");
  ::testing::internal::CaptureStderr();
  Load(path, config);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // The lower-case "port" fills Port, while "Prot" beside it is only reported.
  EXPECT_EQ(config.App.Server.HTTP.Port, 18082);
  EXPECT_EQ(config.StopGrace, 3);
  const std::regex warning(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: unknown configuration key (\S+) in (\S+) \(ignored\))");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(lines.begin(), lines.end(), warning), end; it != end; ++it) {
    keys.push_back((*it)[1]);
    EXPECT_EQ((*it)[2], path);
  }
  // Matching ignores case, so "port" and "heaplimit" raise no warning, and neither do the free map
  // keys "core" and "zone". The nested key is named by its whole path.
  EXPECT_EQ(keys, (std::vector<std::string>{"App.Server.HTTP.Prot", "Misspelt"})) << lines;
}

TEST_F(ConfigTest, AnEnvironmentOverrideNoMemberReadsIsNamedInAWarning) {
  struct Var {
    const char* name;
    // Three kinds of name: a dotted one that no member reads, one that differs from its member
    // only in case and must override it, and a plain one that must pass without a warning.
    const char* value;
  } vars[] = {{"App.Swager", "true"}, {"APP.SERVER.HTTP.PORT", "18083"}, {"ConfigTestPlainVariable", "1"}};
  for (const Var& v : vars) setenv(v.name, v.value, 1);
  Config config;
  ::testing::internal::CaptureStderr();
  Load(Write("config.yaml", "App:\n  ServerName: core\n"), config);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // Taken back right after the load, since the environment is shared and a leftover App.Swager
  // would add a warning line to later cases.
  for (const Var& v : vars) unsetenv(v.name);
  EXPECT_EQ(config.App.Server.HTTP.Port, 18083);
  const std::regex warning(R"(warning: unknown configuration key (\S+) in the environment \(ignored\))");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(lines.begin(), lines.end(), warning), end; it != end; ++it) keys.push_back((*it)[1]);
  EXPECT_EQ(keys, std::vector<std::string>{"App.Swager"}) << lines;
}

TEST(SampleConfig, HasNoUnknownKey) {
  const auto unknown = service::config::UnknownFileKeys<Config>(SAMPLE_CONFIG);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(unknown.empty()) << unknown.front().key;
}

TEST_F(ConfigTest, ConfigJSONIsIndentedAndMasked) {
  Config config;
  config.App.ServerName = "core";
  config.App.Redis.Password = "redis-secret";
  config.App.API.SK = "sk-secret";
  const std::string text = ConfigJSON(config);
  // Nesting shows in the blanks: one before "App", two before its members.
  EXPECT_TRUE(text.starts_with("{\n \"App\": {\n  \"Version\": \"\",\n  \"ServerName\": \"core\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"Password\": \"******\""), std::string::npos);
  EXPECT_NE(text.find("\"sk\": \"******\""), std::string::npos);
  EXPECT_NE(text.find("\"ak\": \"\""), std::string::npos);
  // The search is case-sensitive, so member names with a capital "Secret" do not count as a leak.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The API section, added by this record, keeps its place among the framework's.
  EXPECT_LT(text.find("\"RateLimiter\""), text.find("\"API\"")) << text;
  // MQ is a framework member, so this shows that API is inserted among the sections and not
  // appended after them.
  EXPECT_LT(text.find("\"API\""), text.find("\"MQ\"")) << text;
  EXPECT_EQ(config.App.Redis.Password, "redis-secret");  // the record itself is untouched
}

TEST(IsDebugMode, OnlyExactlyDebug) {
  const struct {
    const char* mode;
    bool debug;
  } cases[] = {{"debug", true}, {"", false}, {"Debug", false}, {"release", false}, {"debug ", false}};
  for (const auto& c : cases) {
    Config config;
    config.App.RunMode = c.mode;
    EXPECT_EQ(config.IsDebugMode(), c.debug) << c.mode;
  }
}

// The statement of an EXPECT_EXIT runs only in its child, where the once-flag is still unused; in
// a single process the second call would do nothing. Status 2 stands for a value that does not
// decrypt, 1 for other failures.
TEST_F(ConfigTest, MustLoadFailuresEndTheProcess) {
  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EXIT(MustLoad(missing), ::testing::ExitedWithCode(1), "load本地配置错误: open .*missing.yaml");
  EXPECT_EXIT(MustLoad(Write("config.toml", "a = 1")), ::testing::ExitedWithCode(1),
              "load本地配置错误: unsupported key: config.toml format: toml");
  EXPECT_EXIT(MustLoad(Write("config.xml", "<a/>")), ::testing::ExitedWithCode(1), "load本地配置错误: xml");
  EXPECT_EXIT(MustLoad(Write("etcd.yaml", "App:\n  Etcd:\n    Endpoints: [127.0.0.1:1]\n")),
              ::testing::ExitedWithCode(1), "读etcd配置错误: ");
  // '%' is not in the base64 alphabet, so decoding stops at the first byte, position 0.
  EXPECT_EXIT(MustLoad(Write("enc.yaml", "App:\n  Redis:\n    Password: ENC(%%)\n")), ::testing::ExitedWithCode(2),
              "解析密码错误: illegal base64 data at input byte 0");
  // The children inherit the environment, and a key set on the machine would lead to a different
  // error.
  unsetenv("VESPRIN_CONFIG_KEY");
  unsetenv("VESPRIN_CONFIG_KEY_FILE");
  EXPECT_EXIT(MustLoad(Write("aes.yaml", "App:\n  Redis:\n    Password: AES(AAAA)\n")),
              ::testing::ExitedWithCode(2), "解析密码错误: no configuration key");
}

TEST_F(ConfigTest, MustLoadLoadsOnceAndPrintWithJSONFollowsPrintConfig) {
  ::testing::internal::CaptureStderr();
  MustLoad(Write("first.yaml", "App:\n  ServerName: first\n  PrintConfig: false\n"));
  // Ignored without even reading the file: the once-flag was used up by the first load.
  MustLoad(Write("second.yaml", "App:\n  ServerName: second\n"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(C.App.ServerName, "first");
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Changed in place, because C cannot be loaded a second time in this process.
  C.App.PrintConfig = true;
  C.App.Redis.Password = "p";
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), ConfigJSON(C));
  // Leaves an empty record to later cases; the once-flag stays used, so another MustLoad here
  // would not fill it again.
  C = Config{};
}

TEST_F(ConfigTest, TheScriptSectionSetsTheRuntimeOptionsAndZeroKeepsTheDefault) {
  Config config;
  Load(Write("script.yaml", "Script:\n  handlerTimeout: 1500\n  heapLimit: 64\n  heapTotal: 640\n"), config);
  const auto options = config.Script.ToOptions();
  const service::flow::vorlet::Options defaults;
  EXPECT_EQ(options.HandlerTimeout, std::chrono::milliseconds(1500));
  // The file counts in MiB: 64 becomes 64 << 20 = 67108864 bytes.
  EXPECT_EQ(options.HeapLimit, 64u << 20);
  EXPECT_EQ(options.HeapTotal, std::size_t{640} << 20);
  EXPECT_EQ(options.MaxRuntimes, defaults.MaxRuntimes);

  service::flow::vorlet::Config none;
  EXPECT_EQ(none.ToOptions().HandlerTimeout, defaults.HandlerTimeout);
  EXPECT_EQ(none.ToOptions().HeapLimit, defaults.HeapLimit);
  EXPECT_EQ(none.ToOptions().HeapTotal, defaults.HeapTotal);
  none.HeapTotal = 100;  // below the default limit of 128 MiB
  EXPECT_THROW(none.ToOptions(), std::invalid_argument);
  // Back to the default, so that the next throw can only come from HeapLimit.
  none.HeapTotal = 0;
  none.HeapLimit = 4096;  // 4 GiB does not fit the runtime's limit
  EXPECT_THROW(none.ToOptions(), std::invalid_argument);
}

}  // namespace
TEST_F(ConfigTest, TheThreadsSectionSizesThePoolsAndZeroOrLessKeepsTheDefault) {
  Config config;
  Load(Write("threads.yaml", "Threads:\n  Workers: 48\n  CallThreads: 0\n  LockQueue: -1\n  IoThreads: 3\n"),
       config);
  // Sized returns the numbers with defaults filled in: 0 for CallThreads and -1 for LockQueue both
  // give way, while 48 and 3 are kept.
  const Threads sized = config.Threads.Sized();
  const Threads defaults = Threads::Defaults();
  EXPECT_EQ(sized.Workers, 48);
  EXPECT_EQ(sized.IoThreads, 3);
  EXPECT_EQ(sized.CallThreads, defaults.CallThreads);
  EXPECT_EQ(sized.LockQueue, defaults.LockQueue);
  EXPECT_EQ(sized.PlatformChecks, defaults.PlatformChecks);  // absent
  // What the process ran with before the table.
  EXPECT_EQ(Threads{}.Sized().Workers, 32);
  EXPECT_EQ(Threads{}.Sized().IoThreads, 0);  // the server's own: half the cores
  EXPECT_EQ(Threads{}.Sized().CallBytes, 64 << 20);
}

}  // namespace app::config
