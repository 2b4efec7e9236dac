// The service binary seen from outside: command line, exit statuses, stop
// signals and what it writes. Each case runs build/bin/vesprin as a child.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/etcd/etcdctl.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::Process;
using tests::support::ReadFile;
using tests::support::SpawnOptions;

// An upper bound for each wait, not a delay: the waits end as soon as their condition holds.
constexpr auto kWait = 20s;

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2 and gives 2. The part
// must not be empty, because the position would then not move on and the loop would not end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Gives each test its own folder and one child process. The helpers share both: Start fills the
// folder's output files, and the readers, waits and ExitCode work on that same child.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto accessor :
         {&tests::support::Redis, &tests::support::Etcd, &tests::support::Mosquitto, &tests::support::Postgres}) {
      // Every server is looked up before anything is created, because the configuration below
      // takes its addresses from all four.
      const auto found = tests::support::Lookup(accessor);
      if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
    }
    std::string tmpl = (fs::temp_directory_path() / "vesprin-cmd.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // the folder's name is valid to copy only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A failed assertion can leave the service running. It is killed before the folder goes, since
    // it works in that folder and writes its output there.
    child_.Stop(SIGKILL, 1s);
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot turn a passed test
    // into a failed one.
    fs::remove_all(dir_, ec);
  }

  // A configuration over the test servers.
  static std::string Config(const std::string& server_name, const std::string& gorm_extra = "") {
    // Indentation carries the meaning here. gorm_extra lands right behind the Gorm section: lines
    // with four spaces continue Gorm, lines with two open a new key of App. HTTP port 0 lets the
    // system pick a free port, so tests can run side by side.
    return "App:\n"
           "  ServerName: \"" + server_name + "\"\n"
           "  RunMode: debug\n"
           "  EtcdConfig: /vesprin-cmd-test/config\n"
           "  Log:\n"
           "    Level: 4\n"
           "    Format: text\n"
           "    Output: stderr\n"
           "  Redis:\n"
           "    Addrs: [\"" + tests::support::Redis().Address() + "\"]\n"
           "  JWTAuth:\n"
           "    SigningKey: file-signing-key\n"
           "  Etcd:\n"
           "    Endpoints: [\"http://" + tests::support::Etcd().Address() + "\"]\n"
           "    DialTimeout: 5\n"
           "  MQ:\n"
           "    MQType: mqtt\n"
           "    MQTT:\n"
           "      Host: " + tests::support::Mosquitto().host + "\n"
           "      Port: " + std::to_string(tests::support::Mosquitto().port) + "\n"
           "      ClientIdPrefix: cmd-test-\n"
           + Gorm("postgres", tests::support::Postgres().password) + gorm_extra +
           "  Server:\n"
           "    HTTP:\n"
           "      Host: 127.0.0.1\n"
           "      Port: 0\n";
  }

  // The Gorm section over the test PostgreSQL.
  static std::string Gorm(const std::string& type, const std::string& password) {
    // The text depends on nothing but the arguments and the server, so a test can build the same
    // section again and use its length to replace it inside Config's text.
    const auto& pg = tests::support::Postgres();
    return "  Gorm:\n"
           "    DBType: " + type + "\n"
           "    Postgres:\n"
           "      Host: " + pg.host + "\n"
           "      Port: " + std::to_string(pg.port) + "\n"
           "      User: " + pg.user + "\n"
           "      Password: \"" + password + "\"\n"
           "      DBName: " + pg.database + "\n"
           "      SSLMode: disable\n";
  }

  // Creates missing parent folders, as "configs/config.yaml" needs. The unnamed stream is closed
  // at the end of its statement, so the file is complete before a child can read it.
  fs::path WriteConfig(const fs::path& relative, const std::string& text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  // Starts the binary in the temporary folder; standard output and standard
  // error go to files of their own.
  // `env` holds NAME=VALUE entries for the service's environment (names may
  // hold dots, which a shell assignment would refuse).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    SpawnOptions options;
    // The shell is there to send standard error to its own file. exec replaces the shell with env,
    // which in turn becomes the service, so the child's process id is the service's own and
    // signals reach it directly.
    options.argv = {"/bin/sh", "-c", "exec env \"$@\" 2>stderr.txt"};
    // The first word after the script becomes $0 and is not part of "$@". With one entry A.B=x the
    // shell thus runs: env A.B=x, the binary, its arguments.
    options.argv.insert(options.argv.end(), "sh");
    options.argv.insert(options.argv.end(), env.begin(), env.end());
    options.argv.push_back(VESPRIN_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.log = dir_ / "stdout.txt";
    // The redirect to stderr.txt above and the default ./configs/config.yaml are both relative to
    // this folder.
    options.cwd = dir_;
    child_ = Process::Spawn(options);
  }

  std::string Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

  // Polls standard error until it holds `text` `times` times; bounded.
  void AwaitStderr(const std::string& text, std::size_t times = 1) {
    // The assertions in this helper work only in a function that returns void.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Count(Stderr(), text) < times) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "no \"" << text << "\" on standard error within " << kWait.count() << " s:\n"
          << Stderr();
      // The text is counted again once the child is seen to have ended: it may have written the
      // line and exited after the loop's own check.
      ASSERT_FALSE(child_.Exited() && Count(Stderr(), text) < times)
          << "the service ended before writing \"" << text << "\":\n"
          << Stderr();
      std::this_thread::sleep_for(20ms);
    }
  }

  // What "-v" prints after "core version ".
  std::string Version() {
    // Runs a second, short-lived process with its own output file, so it can be called while the
    // service under test is running without touching child_ or its logs.
    SpawnOptions options;
    options.argv = {VESPRIN_BINARY, "-v"};
    options.log = dir_ / "version.txt";
    EXPECT_EQ(tests::support::RunCommand(options, kWait), 0);
    std::string out = ReadFile(dir_ / "version.txt");
    const std::string prefix = "core version ";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    // substr throws when the start lies past the end, so the start is capped: empty output gives
    // "" and a failed expectation above, not an exception.
    out = out.substr(std::min(out.size(), prefix.size()));
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
  }

  // Waits for the end of the child; its exit code, or -1 for a signal.
  int ExitCode() {
    EXPECT_TRUE(child_.WaitExit(kWait)) << "the service did not end within " << kWait.count() << " s";
    // Reap yields the raw wait status, which the macros below take apart.
    const int status = child_.Reap();
    EXPECT_TRUE(WIFEXITED(status)) << tests::support::DescribeStatus(status) << "\n" << Stderr();
    // Exit codes run from 0 to 255, so -1 cannot equal an expected one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  // One child at a time; a test that starts the binary again first waits for the previous one
  // through ExitCode.
  Process child_;
};

TEST_F(Service, HelpShowsTheCommandLineAndEndsWithZero) {
  Start({"--help"});
  EXPECT_EQ(ExitCode(), 0);
  const std::string out = Stdout();
  EXPECT_NE(out.find("Movane平台websocket数据服务"), std::string::npos) << out;
  EXPECT_NE(out.find("--conf"), std::string::npos) << out;
  EXPECT_NE(out.find("配置文件(.json,.yaml,.toml)"), std::string::npos) << out;
  EXPECT_NE(out.find("./configs/config.yaml"), std::string::npos) << out;
}

TEST_F(Service, VersionPrintsNameAndVersionAndEndsWithZero) {
  Start({"-v"});
  EXPECT_EQ(ExitCode(), 0);
  const std::string out = Stdout();
  EXPECT_EQ(out.rfind("core version ", 0), 0u) << out;
  // "core version " and a newline make 14 characters, so at least one more is needed: a bare
  // newline after the name would fail.
  EXPECT_GT(out.size(), std::string("core version \n").size()) << out;
}

// The option's name must show up twice: with the usage on standard output and in the error's log
// line on standard error.
TEST_F(Service, UnknownOptionShowsUsageLogsTheErrorAndEndsWithOne) {
  // A "%" in the error's text must reach the log unchanged.
  Start({"--bogus%d"});
  EXPECT_EQ(ExitCode(), 1);
  const std::string out = Stdout();
  EXPECT_NE(out.find("--bogus%d"), std::string::npos) << out;
  EXPECT_NE(out.find("Movane平台websocket数据服务"), std::string::npos) << out;
  const std::string err = Stderr();
  EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
  EXPECT_NE(err.find("--bogus%d"), std::string::npos) << err;
}

TEST_F(Service, EmptyServerNameFailsStartUpWithOne) {
  const fs::path conf = WriteConfig("conf.yaml", Config(""));
  Start({"-c", conf.string()});
  EXPECT_EQ(ExitCode(), 1);
  const std::string err = Stderr();
  EXPECT_NE(err.find("服务名为空"), std::string::npos) << err;
  // The exit line belongs to an orderly stop after a signal, so its absence shows that start-up
  // ended before the service ran.
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
}

// The websocket service's subscriptions name no queue, so over AMQP the first
// one fails and start-up with it.
TEST_F(Service, RabbitQueueFailsStartUpWithoutAQueueInTheCallContext) {
  VESPRIN_REQUIRE_SERVER(rabbit, tests::support::Rabbitmq);
  std::string config = Config("core-test");
  // Everything from the MQ heading up to the Gorm heading is exchanged, which relies on Config
  // writing Gorm directly behind MQ.
  const std::size_t mq = config.find("  MQ:\n");
  const std::size_t after = config.find("  Gorm:\n", mq);
  // Both positions are checked first, since replace would throw on a heading that was not found.
  ASSERT_NE(mq, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  config.replace(mq, after - mq,
                 "  MQ:\n"
                 "    MQType: rabbit\n"
                 "    RabbitMQ:\n"
                 "      Host: " + rabbit.host + "\n"
                 "      Port: " + std::to_string(rabbit.port) + "\n"
                 "      Username: " + rabbit.user + "\n"
                 "      Password: " + rabbit.password + "\n"
                 "      VHost: " + rabbit.database + "\n");
  Start({"-c", WriteConfig("conf.yaml", config).string()});
  EXPECT_EQ(ExitCode(), 1);
  const std::string err = Stderr();
  EXPECT_NE(err.find("context queue not found"), std::string::npos) << err;
  EXPECT_EQ(err.find(rabbit.password), std::string::npos) << "the password was logged:\n" << err;
}

struct StopCase {
  int signal;
  // Serves twice: as the signal's name expected in the log and as the test's name, so it must
  // consist of letters, digits or underscores.
  const char* name;
  bool default_path;  // started without -c, from a folder with configs/config.yaml
};

class StopSignal : public Service, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, HangUpIsLoggedThenTheSignalStopsTheServiceOnce) {
  const StopCase& c = GetParam();
  // Started without arguments, the service has to find configs/config.yaml by itself, which works
  // because Start runs it in the test's folder.
  if (c.default_path) {
    WriteConfig("configs/config.yaml", Config("core-test"));
    Start({});
  } else {
    Start({"-c", WriteConfig("conf.yaml", Config("core-test")).string()});
  }
  // Logged once the stop signals are held for the loop, with the run mode,
  // the version the binary prints and its own process id.
  const std::string started =
      "服务启动，运行模式：debug，版本号：" + Version() + "，进程号：" + std::to_string(child_.Pid());
  // No signal may be sent before this line appears: the default action of a hang-up would end the
  // process.
  AwaitStderr(started);
  const std::string log = Stderr();
  // A search for process id 123 would also match 1234. The character right behind the match is
  // therefore looked at, and it must not be a digit.
  const std::size_t after = log.find(started) + started.size();
  ASSERT_LT(after, log.size());
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(log[after]))) << "another process id: " << log;

  ASSERT_EQ(kill(child_.Pid(), SIGHUP), 0);
  // The first hang-up must be logged before the second is sent, because two pending signals of the
  // same kind can merge into one.
  AwaitStderr("接收到信号[hangup]");
  // A second hang-up is proof the first one did not end the loop.
  ASSERT_EQ(kill(child_.Pid(), SIGHUP), 0);
  // Waits for a count of 2, as the first line is still in the file and would satisfy a plain
  // search at once.
  AwaitStderr("接收到信号[hangup]", 2);
  EXPECT_FALSE(child_.Exited());

  ASSERT_EQ(kill(child_.Pid(), c.signal), 0);
  // Exit code 0 also shows that the signal was handled: a process killed by it has no exit code,
  // and ExitCode would give -1.
  EXPECT_EQ(ExitCode(), 0);
  const std::string err = Stderr();
  const std::string received = std::string("接收到信号[") + c.name + "]";
  const auto at_signal = err.find(received);
  ASSERT_NE(at_signal, std::string::npos) << err;
  EXPECT_EQ(Count(err, "服务退出"), 1u) << err;
  // The exit line must come after the signal's line, so an exit for some other reason before the
  // signal would be noticed.
  EXPECT_GT(err.find("服务退出"), at_signal) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{SIGINT, "interrupt", false},
                                           StopCase{SIGTERM, "terminated", true},
                                           StopCase{SIGQUIT, "quit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service joins the registry once its server is up, answers at the
// registered address, and leaves the registry when it stops.
TEST_F(Service, RegistersWhileRunningAndDeregistersOnStop) {
  if (!tests::etcd::HaveEtcdctl()) VESPRIN_SKIP_OR_FAIL("etcdctl is not installed");
  // The process id gives each run a name of its own in the shared etcd, so a record from another
  // run is not taken for this one.
  const std::string name = "core-registry-" + std::to_string(getpid());
  const std::string prefix = "/microservices/" + name + "/";
  const std::string etcd = "http://" + tests::support::Etcd().Address();
  Start({"-c", WriteConfig("conf.yaml", Config(name)).string()});

  std::string record;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (record.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no record under " << prefix << ":\n" << Stderr();
    // Ends the wait at once when the service has died, instead of running into the deadline.
    ASSERT_FALSE(child_.Exited()) << Stderr();
    // Asked by prefix because the rest of the key is not known here. With values only, the output
    // of a single instance is one JSON document that can be parsed as it is.
    const auto got = tests::etcd::Etcdctl(etcd, {"get", "--prefix", prefix, "--print-value-only"});
    ASSERT_EQ(got.code, 0) << got.output;
    record = got.output;
    if (record.empty()) std::this_thread::sleep_for(50ms);
  }
  const auto value = nlohmann::json::parse(record);
  EXPECT_EQ(value.at("name"), name);
  EXPECT_EQ(value.at("version"), "");
  ASSERT_EQ(value.at("endpoints").size(), 1u) << record;
  const std::string url = value.at("endpoints")[0];
  // The check ends at the colon: the configuration asked for port 0, so the real port is learned
  // from this record.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  // The registered address serves: an unknown route gets the no-route reply.
  SpawnOptions request;
  // curl is run without a shell. Lacking -f it ends with 0 for HTTP error statuses too, so its
  // exit code shows that the server answered, and the body shows what.
  request.argv = {tests::support::FindProgram("curl"), "-s", "-o", (dir_ / "reply.txt").string(), url + "/core/x"};
  request.log = dir_ / "curl.txt";
  const int curl = tests::support::RunCommand(request, kWait);
  EXPECT_EQ(curl, 0) << ReadFile(dir_ / "curl.txt");
  EXPECT_NE(ReadFile(dir_ / "reply.txt").find("\"code\":100030003"), std::string::npos);

  ASSERT_EQ(kill(child_.Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(), 0);
  // Asked once, right after the process has ended and without polling, so a record that merely
  // expired some time later would still be seen here.
  const auto gone = tests::etcd::Etcdctl(etcd, {"get", "--prefix", prefix, "--print-value-only"});
  ASSERT_EQ(gone.code, 0) << gone.output;
  EXPECT_EQ(gone.output, "") << "the record outlived the service";
}

// The layers and the printed record seen from outside: the environment
// overrides the file, both load lines and the printed record mask secrets.
TEST_F(Service, EnvironmentOverridesTheFileAndSecretsAreMasked) {
  // The extra text has two parts: MySQL with four spaces continues the Gorm section, and
  // PrintConfig with two spaces is a key of App.
  const fs::path conf = WriteConfig("conf.yaml", Config("from-file",
                                                       "    MySQL:\n"
                                                       "      Password: file-secret\n") +
                                                    "  PrintConfig: true\n");
  // Both names hold dots, and the second is in capitals. ServerName is set in the file as well, so
  // finding "from-env" below proves which layer wins.
  Start({"-c", conf.string()}, {"App.ServerName=from-env", "APP.GORM.MYSQL.PASSWORD=env-secret"});
  AwaitStderr("服务启动");
  ASSERT_EQ(kill(child_.Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitCode(), 0);

  const std::string out = Stdout();
  const std::string err = Stderr();
  EXPECT_NE(out.find("\"ServerName\": \"from-env\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos) << out;
  EXPECT_NE(err.find("文件配置: "), std::string::npos) << err;
  EXPECT_NE(err.find("合并配置: "), std::string::npos) << err;
  // The first two are the same password from the file and from the environment; the third is the
  // signing key that Config writes. Both streams are searched for each of them.
  for (const char* secret : {"file-secret", "env-secret", "file-signing-key"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " printed:\n" << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " logged:\n" << err;
  }
}

// The SQL client's start-up failures end start-up with status 1 and say why;
// nothing is left half-started (no server, no registration).
TEST_F(Service, SqlClientFailuresStopStartUpWithOne) {
  struct Case {
    const char* name;
    std::string gorm;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown type", Gorm("MySQL", tests::support::Postgres().password), "未知数据库类型"},
      {"wrong password", Gorm("postgres", "not-the-password"), "初始化数据库错误:"},
  };
  for (const Case& c : cases) {
    std::string conf = Config("core-sql");
    // Config built its Gorm section from these same arguments, so the length covers exactly that
    // section and the case's own takes its place.
    conf.replace(conf.find("  Gorm:\n"), Gorm("postgres", tests::support::Postgres().password).size(), c.gorm);
    // The second round writes over conf.yaml, and the shell's redirect empties stderr.txt, so the
    // log read below belongs to this round alone.
    Start({"-c", WriteConfig("conf.yaml", conf).string()});
    EXPECT_EQ(ExitCode(), 1) << c.name;
    const std::string err = Stderr();
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.name << ":\n" << err;
    EXPECT_EQ(err.find("not-the-password"), std::string::npos) << c.name << ":\n" << err;
    // Start-up must fail before the service runs, so the line of an orderly stop must be absent.
    EXPECT_EQ(err.find("服务退出"), std::string::npos) << c.name << ":\n" << err;
  }
}

struct LoadFailure {
  const char* name;
  const char* file;
  // Null means that no file is written, which differs from an empty file.
  const char* text;
  int status;
  const char* expected;
};

class BadConfiguration : public Service, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(BadConfiguration, EndsWithTheStatusAndSaysWhy) {
  const LoadFailure& c = GetParam();
  // Without a text the path stays as it is and names a file that does not exist; otherwise
  // WriteConfig creates that same path.
  fs::path conf = dir_ / c.file;
  if (c.text != nullptr) conf = WriteConfig(c.file, c.text);
  Start({"-c", conf.string()});
  EXPECT_EQ(ExitCode(), c.status);
  const std::string err = Stderr();
  EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  EXPECT_EQ(err.find("服务启动"), std::string::npos) << "nothing may start:\n" << err;
}

// Status 2 stands apart for a protected value that cannot be decoded; the other load failures end
// with 1. The Toml case holds well-formed TOML, so it is refused for its format, and WrongType
// gives a list where PrintConfig takes a single value.
INSTANTIATE_TEST_SUITE_P(
    Files, BadConfiguration,
    ::testing::Values(
        LoadFailure{"Missing", "absent.yaml", nullptr, 1, "load本地配置错误: "},
        LoadFailure{"Toml", "config.toml", "a = 1\n", 1, "unsupported key: config.toml format: toml"},
        LoadFailure{"Unparsable", "bad.json", "{\"App\": ", 1, "load本地配置错误: "},
        LoadFailure{"WrongType", "types.yaml", "App:\n  PrintConfig: [1, 2]\n", 1, "PrintConfig"},
        LoadFailure{"BadProtectedValue", "enc.yaml", "App:\n  ServerName: \"ENC(!!!)\"\n", 2,
                    "解析密码错误: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
