/*
 * Exercises the logger from the outside: a test installs a configuration with InitLogger, runs
 * some log calls with both standard streams captured, and checks the text that came out, mostly
 * parsed as one JSON object per line. The default logger is state shared by the whole process, so
 * the tests set up the configuration they need before they log. Context values are checked through
 * the fields they add and through the From... getters. The death tests run their calls in a child
 * process, because those calls end it.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/tr/span_context.h"

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::HasSubstr;

// Short name for the empty root context, from which the tests derive their own.
const context::Context& Bg() { return context::Background(); }

struct Output {
  std::string out;
  std::string err;
};

// Runs fn with standard output and standard error captured.
template <class Fn>
Output Capture(Fn&& fn) {
  // Googletest redirects the file descriptors here, so a logger that InitLogger set up before the
  // call is captured as well. It permits one capture per stream at a time, so fn must not call
  // Capture itself.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The newline that ends the text adds no empty element: "a\nb\n" gives two lines. An empty line in
// the middle is kept as an empty string, which JsonLines would then fail to parse.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ordered_json keeps the keys as they stand in the line, which FieldKeys needs to check their
// order. Parsing throws on a line that is not JSON, and that fails the running test.
std::vector<ordered_json> JsonLines(const std::string& s) {
  std::vector<ordered_json> out;
  for (const std::string& line : SplitLines(s)) out.push_back(ordered_json::parse(line));
  return out;
}

// The keys of a JSON line after time, level and msg, in line order.
std::vector<std::string> FieldKeys(const ordered_json& line) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_GE(keys.size(), 3u);
  // Checked here so that each test of the extra fields also proves that the three fixed keys come
  // first and in this order.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"time", "level", "msg"}));
  return std::vector<std::string>(keys.begin() + 3, keys.end());
}

// One JSON line written through the default logger by fn, on standard output.
template <class Fn>
ordered_json OneJsonLine(const Config& config, Fn&& fn) {
  // Installed before fn runs, so that Default and WithContext inside fn already use this
  // configuration.
  InitLogger(config);
  const std::vector<ordered_json> lines = JsonLines(Capture(fn).out);
  EXPECT_EQ(lines.size(), 1u);
  // The count check above does not stop the test, so no output gives a null value here instead of
  // an access past the end.
  return lines.empty() ? ordered_json() : lines[0];
}

// The level is set because a default Config writes errors only. With empty arguments no service or
// project field is expected in the lines.
Config JsonConfig(std::string service = "", std::string project = "") {
  Config c;
  c.Level = InfoLevel;
  c.Format = "json";
  c.Syslog.ServiceName = std::move(service);
  c.Syslog.ProjectId = std::move(project);
  return c;
}

// An error whose detailed text differs from what(), so that a test can tell which of the two was
// logged: "broke" becomes "broke", a newline and "at frame 1".
class DetailedError : public std::runtime_error, public fmtx::Detailed {
 public:
  using std::runtime_error::runtime_error;
  std::string DetailedText() const override { return std::string(what()) + "\nat frame 1"; }
};

// Levels 0 to 2 write errors only, and 3, 4 and 5 each add one more level. Numbers above 5 act
// like 4, not like the more talkative 5: the rows for 6 and 0xFFFFFFFF expect no DEBUG line.
TEST(LoggerTest, ConfiguredLevelSelectsLevelsWritten) {
  const struct {
    LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"ERROR"}},
      {1, {"ERROR"}},
      {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
      {0xFFFFFFFF, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    Config config = JsonConfig();
    config.Level = c.level;
    InitLogger(config);
    // The calls run from DEBUG to ERROR, the order used in the table, because the vectors are
    // compared element by element.
    const Output o = Capture([] {
      Debugf("d");
      Infof("i");
      Warnf("w");
      Errorf("e");
    });
    std::vector<std::string> written;
    for (const auto& line : JsonLines(o.out)) written.push_back(line["level"]);
    EXPECT_EQ(written, c.written) << "Level " << c.level;
    // Takes the expected answers of IsLevelEnabled from the same row, so the query and the real
    // filtering must agree.
    const auto has = [&](const char* name) {
      return std::find(c.written.begin(), c.written.end(), name) != c.written.end();
    };
    EXPECT_EQ(IsLevelEnabled(DebugLevel), has("DEBUG")) << "Level " << c.level;
    EXPECT_EQ(IsLevelEnabled(InfoLevel), has("INFO")) << "Level " << c.level;
    EXPECT_EQ(IsLevelEnabled(WarnLevel), has("WARN")) << "Level " << c.level;
    // Errors stay enabled in each row, even at level 0.
    EXPECT_EQ(IsLevelEnabled(ErrorLevel), true) << "Level " << c.level;
  }
}

// A default Config means error level, text form and standard output. The message is quoted because
// it holds a blank; a single word stands bare, as in msg=where in the next test.
TEST(LoggerTest, EmptyLogSectionWritesErrorTextLinesToStdout) {
  InitLogger(Config{});
  const Output o = Capture([] {
    Warnf("not shown");
    Errorf("failed %s", "badly");
  });
  // regex_match must cover the whole output, so this also proves that the warning was not written.
  // The zone may be Z or an offset, depending on the machine's time zone.
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR msg="failed badly"\n)")))
      << o.out;
  EXPECT_EQ(o.err, "");
}

// Names are compared with their case: "Stderr" and "File" match nothing and fall back to standard
// output. So does "file" when no path is given.
TEST(LoggerTest, OutputIsChosenByExactName) {
  const fs::path never = fs::path(testing::TempDir()) / "logger_never_created.log";
  const struct {
    std::string output;
    std::string file;
    bool to_stderr;
  } cases[] = {
      {"", "", false},        {"stdout", "", false},     {"file", "", false},
      {"Stderr", "", false},  {"File", never, false},    {"stderr", "", true},
  };
  for (const auto& c : cases) {
    Config config;
    config.Output = c.output;
    config.OutputFile = c.file;
    InitLogger(config);
    const Output o = Capture([] { Errorf("where"); });
    // Both streams are checked, so a line written twice or to neither stream fails too.
    EXPECT_EQ(o.out.find("msg=where") != std::string::npos, !c.to_stderr) << "Output " << c.output;
    EXPECT_EQ(o.err.find("msg=where") != std::string::npos, c.to_stderr) << "Output " << c.output;
  }
  // The "File" row names this path, and falling back must not create it.
  EXPECT_FALSE(fs::exists(never));
}

// Any other format tried here, "JSON" and the empty one included, gives text lines.
TEST(LoggerTest, OnlyLowerCaseJsonGivesJsonLines) {
  const std::pair<std::string, bool> cases[] = {{"json", true}, {"JSON", false}, {"", false}, {"text", false}};
  for (const auto& [format, json] : cases) {
    Config config;
    config.Format = format;
    InitLogger(config);
    const Output o = Capture([] { Errorf("form"); });
    // The start of the line shows the form: a JSON object opening with its time key, or plain
    // time=. Checking both rules out a third form.
    EXPECT_EQ(o.out.starts_with("{\"time\":"), json) << "Format " << format << ": " << o.out;
    EXPECT_EQ(o.out.starts_with("time="), !json) << "Format " << format << ": " << o.out;
  }
}

// Println writes at INFO, like Infoln. The configured level is INFO, so Debugln is dropped and
// four calls leave three lines.
TEST(LoggerTest, LnFormsJoinOperandsWithBlanks) {
  InitLogger(JsonConfig());
  const Output o = Capture([] {
    Default().Infoln("count", 42);
    Default().Println("a", "b", 3);
    Default().Debugln("filtered", 1);
    Default().Errorln("only");
  });
  const std::vector<ordered_json> lines = JsonLines(o.out);
  // ASSERT and not EXPECT, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0]["msg"], "count 42");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[1]["msg"], "a b 3");
  EXPECT_EQ(lines[1]["level"], "INFO");
  EXPECT_EQ(lines[2]["msg"], "only");
}

// Infof adds no service even though one is configured. Going through a context, even the empty
// one, adds logType and service, both by WithContext and by InfoContext.
TEST(LoggerTest, PlainOperationsCarryNoFieldsContextFormsCarryTheService) {
  InitLogger(JsonConfig("svc"));
  const Output o = Capture([] {
    Infof("plain");
    WithContext(Bg()).Infof("context");
    Default().InfoContext(Bg(), "line %d", 3);
  });
  const std::vector<ordered_json> lines = JsonLines(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(FieldKeys(lines[0]), std::vector<std::string>{});
  EXPECT_EQ(FieldKeys(lines[1]), (std::vector<std::string>{"logType", "service"}));
  EXPECT_EQ(lines[1]["logType"], "__syslog__");
  EXPECT_EQ(lines[1]["service"], "svc");
  EXPECT_EQ(lines[2]["msg"], "line 3");
  EXPECT_EQ(FieldKeys(lines[2]), (std::vector<std::string>{"logType", "service"}));
}

// The order in the line is fixed and does not follow the arguments: NewTMContext takes the table
// first, yet module is written before table.
TEST(LoggerTest, TableAndModuleFieldsFollowTheService) {
  const context::Context tm = NewTMContext(Bg(), "t1", "m1");
  ordered_json line = OneJsonLine(JsonConfig("svc"), [&] { WithContext(tm).Errorf("x"); });
  EXPECT_EQ(FieldKeys(line), (std::vector<std::string>{"logType", "service", "module", "table"}));
  EXPECT_EQ(line["module"], "m1");
  EXPECT_EQ(line["table"], "t1");

  // A project added last still lands between module and table.
  line = OneJsonLine(JsonConfig("svc"), [&] { WithContext(NewProjectContext(tm, "p1")).Errorf("x"); });
  EXPECT_EQ(FieldKeys(line), (std::vector<std::string>{"logType", "service", "module", "projectId", "table"}));
  EXPECT_EQ(line["projectId"], "p1");

  // A later module hides an earlier one.
  line = OneJsonLine(JsonConfig(), [&] { WithContext(NewModuleContext(tm, "m2")).Errorf("x"); });
  EXPECT_EQ(line["module"], "m2");
}

// Sets each context field at once and expects the order of the line to come from the logger, not
// from the order of storing.
TEST(LoggerTest, AllContextFieldsInFixedOrder) {
  tr::TraceID trace{};
  // The two ids have their one non-zero byte at opposite ends, so reversed bytes would show: index
  // 15 gives hex ending in "ab", index 0 gives hex starting with "01".
  trace[15] = 0xab;
  tr::SpanID span{};
  span[0] = 0x01;
  // Held as a pointer to const std::exception because the value is looked up by its exact type;
  // the next test shows that a pointer to a derived class is not found.
  const std::shared_ptr<const std::exception> err = std::make_shared<DetailedError>("broke");
  // Stored in an order unlike the line's.
  context::Context ctx = NewDetailContext(Bg(), "the detail");
  ctx = NewFlowContext(ctx, "flow1");
  ctx = ctx.WithValue(tableDataKey, std::string("row"));
  // FocusNotice is 1, so this stores 2, the number expected in the line.
  ctx = NewFocusContext(ctx, FocusNotice + 1);
  ctx = NewSuggestContext(ctx, "retry");
  ctx = NewGroupContext(ctx, "g");
  ctx = NewTableContext(ctx, "t");
  ctx = NewProjectContext(ctx, "p");
  ctx = NewModuleContext(ctx, "m");
  // Overrides the configured "svc", just as project "p" overrides "p0".
  ctx = ctx.WithValue(serviceKey, std::string("own-service"));
  ctx = tr::ContextWithSpan(ctx, tr::SpanContext(trace, span));
  ctx = ctx.WithValue(stackKey, err);
  ctx = NewTagContext(ctx, "__main__");
  ctx = ctx.WithValue(userIDKey, std::string("u1"));
  // This key fills trace_id, while traceId and spanId come from the span above. They are separate
  // fields and may differ.
  ctx = ctx.WithValue(traceIDKey, std::string("req-1"));

  const ordered_json line = OneJsonLine(JsonConfig("svc", "p0"), [&] { Default().ErrorContext(ctx, "all"); });
  EXPECT_EQ(FieldKeys(line),
            (std::vector<std::string>{"trace_id", "user_id", "tag", "stack", "traceId", "spanId", "logType",
                                      "service", "module", "projectId", "table", "group", "suggest", "focus",
                                      "tableData", "flow", "detail"}));
  EXPECT_EQ(line["trace_id"], "req-1");
  EXPECT_EQ(line["user_id"], "u1");
  EXPECT_EQ(line["stack"], "broke\nat frame 1");
  EXPECT_EQ(line["traceId"], "000000000000000000000000000000ab");
  EXPECT_EQ(line["spanId"], "0100000000000000");
  EXPECT_EQ(line["service"], "own-service");
  EXPECT_EQ(line["projectId"], "p");
  EXPECT_EQ(line["focus"], 2);
  EXPECT_EQ(line["tableData"], "row");
}

// A stored value counts only if its type is exactly the expected one; otherwise the field is left
// out or falls back, without an error.
TEST(LoggerTest, ValuesOfAnotherKindCountAsAbsent) {
  context::Context ctx = Bg().WithValue(tableKey, 5);
  ctx = ctx.WithValue(focusKey, 1);  // an int, not a Focus
  ctx = ctx.WithValue(projectKey, "literal");  // a const char*, not a text
  ctx = ctx.WithValue(stackKey, std::make_shared<std::runtime_error>("not an errors::Error"));
  const ordered_json line = OneJsonLine(JsonConfig("", "p0"), [&] { WithContext(ctx).Errorf("x"); });
  // The project of the wrong type is ignored and the configured "p0" takes its place. Table, focus
  // and stack have no configured value to fall back to and vanish.
  EXPECT_EQ(FieldKeys(line), std::vector<std::string>{"projectId"});
  EXPECT_EQ(line["projectId"], "p0");
  EXPECT_EQ(FromStackContext(ctx), nullptr);

  // A plain error under stackKey prints its text.
  const std::shared_ptr<const std::exception> plain = std::make_shared<std::runtime_error>("plain");
  const ordered_json stack =
      OneJsonLine(JsonConfig(), [&] { WithContext(Bg().WithValue(stackKey, plain)).Errorf("x"); });
  EXPECT_EQ(stack["stack"], "plain");
}

// Focus is written from 1 upwards; 0 and negative numbers leave the field out.
TEST(LoggerTest, OnlyPositiveFocusIsLogged) {
  const std::pair<Focus, bool> cases[] = {{-1, false}, {0, false}, {FocusNotice, true}};
  for (const auto& [focus, logged] : cases) {
    const ordered_json line =
        OneJsonLine(JsonConfig(), [&] { WithContext(NewFocusContext(Bg(), focus)).Errorf("x"); });
    EXPECT_EQ(line.contains("focus"), logged) << focus;
    if (logged) {
      // Also checks the JSON type, so a focus written as the text "1" would fail.
      EXPECT_TRUE(line["focus"].is_number_integer() && line["focus"] == 1) << line.dump();
    }
  }
  // The same field in text form, at the error level of a default Config.
  InitLogger(Config{});
  const Output o = Capture([] { WithContext(NewFocusContext(Bg(), FocusNotice)).Errorf("x"); });
  EXPECT_THAT(o.out, HasSubstr("msg=x focus=1\n"));
}

TEST(LoggerTest, NewErrorContextAddsDetailAndForLogErrorsSuggestAndFocus) {
  const context::Context base = NewTableContext(Bg(), "t");

  // A null error adds nothing: the table stays and there is no detail.
  const context::Context same = NewErrorContext(base, nullptr);
  EXPECT_EQ(FromTableContext(same), "t");
  EXPECT_EQ(FromDetailContext(same), "");

  // An ordinary error gives only its text as detail, so suggest and focus stay unset and out of
  // the line.
  const context::Context plain = NewErrorContext(base, std::make_shared<std::runtime_error>("plain failure"));
  EXPECT_EQ(FromDetailContext(plain), "plain failure");
  EXPECT_EQ(FromSuggestContext(plain), "");
  EXPECT_EQ(FromFocusContext(plain), 0);
  ordered_json line = OneJsonLine(JsonConfig(), [&] { WithContext(plain).Errorf("x"); });
  EXPECT_EQ(FieldKeys(line), (std::vector<std::string>{"table", "detail"}));

  // The detail comes from the wrapped cause, "link down", while the suggestion and focus come from
  // the LogError itself.
  const auto log_error = std::make_shared<LogError>("check the link", FocusNotice,
                                                    std::make_shared<std::runtime_error>("link down"));
  const context::Context rich = NewErrorContext(base, log_error);
  line = OneJsonLine(JsonConfig(), [&] { WithContext(rich).Errorf("x"); });
  EXPECT_EQ(FieldKeys(line), (std::vector<std::string>{"table", "suggest", "focus", "detail"}));
  EXPECT_EQ(line["suggest"], "check the link");
  EXPECT_EQ(line["focus"], 1);
  EXPECT_EQ(line["detail"], "link down");

  // The form for a caught exception sees the LogError behind the reference.
  try {
    throw LogError("retry later", 3, std::make_shared<std::runtime_error>("busy"));
  } catch (const std::exception& e) {
    const context::Context caught = NewErrorContext(Bg(), e);
    EXPECT_EQ(FromDetailContext(caught), "busy");
    EXPECT_EQ(FromSuggestContext(caught), "retry later");
    EXPECT_EQ(FromFocusContext(caught), 3);
  }
}

// The getters use the configuration too, not only the log lines: an empty context gives "p0" and
// "svc", and a project in the context wins over "p0".
TEST(LoggerTest, ServiceAndProjectFallBackToTheConfiguredSyslog) {
  InitLogger(JsonConfig("svc", "p0"));
  EXPECT_EQ(FromProjectContext(Bg()), "p0");
  EXPECT_EQ(FromProjectContext(NewProjectContext(Bg(), "p1")), "p1");
  EXPECT_EQ(FromServiceContext(Bg()), "svc");
  ordered_json line = OneJsonLine(JsonConfig("svc", "p0"), [] { WithContext(Bg()).Errorf("x"); });
  EXPECT_EQ(line["projectId"], "p0");

  line = OneJsonLine(JsonConfig(), [] { WithContext(NewModuleContext(Bg(), "m")).Errorf("x"); });
  // Without a configured service logType disappears as well, which leaves the module alone.
  EXPECT_EQ(FieldKeys(line), std::vector<std::string>{"module"});
  // The fallback follows the latest InitLogger, here one with an empty project, and no longer
  // gives "p0".
  EXPECT_EQ(FromProjectContext(Bg()), "");
}

// Fields appear in the order they were added, NewData puts its value under "data", and fields from
// the context come after them.
TEST(LoggerTest, DerivedLoggersAppendFieldsAndShareTheThreshold) {
  InitLogger(JsonConfig());
  const Logger derived = Default()
                             .WithField("a", 1, "b", "x y", "ok", true, "ratio", 0.5)
                             .NewData(nlohmann::json{{"k", 1}});
  Output o = Capture([&] { derived.InfoContext(NewTableContext(Bg(), "t"), "hello %s", "world"); });
  const std::vector<ordered_json> lines = JsonLines(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  EXPECT_EQ(FieldKeys(lines[0]), (std::vector<std::string>{"a", "b", "ok", "ratio", "data", "table"}));
  EXPECT_EQ(lines[0]["msg"], "hello world");
  EXPECT_EQ(lines[0]["a"], 1);
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["ratio"], 0.5);
  EXPECT_EQ(lines[0]["data"], (ordered_json{{"k", 1}}));

  // The threshold works in both directions: a change through the default logger reaches the
  // derived one, and a change through the derived one reaches the default.
  Default().SetLevel(ErrorLevel);
  EXPECT_FALSE(derived.IsLevelEnabled(InfoLevel));
  derived.SetLevel(DebugLevel);
  EXPECT_TRUE(IsLevelEnabled(DebugLevel));
  o = Capture([&] {
    Debugf("debug now");
    derived.Debugf("also");
  });
  EXPECT_EQ(JsonLines(o.out).size(), 2u) << o.out;
}

// A derived logger keeps the destination it had when it was made. InitLogger changes the default
// logger but leaves "before" writing to standard error.
TEST(LoggerTest, LoggersDerivedBeforeInitKeepTheirOutput) {
  Config to_stderr;
  to_stderr.Output = "stderr";
  InitLogger(to_stderr);
  const Logger before = Default().WithField("k", "v");
  InitLogger(Config{});
  const Output o = Capture([&] {
    before.Errorf("old");
    Errorf("new");
  });
  EXPECT_THAT(o.err, HasSubstr("msg=old k=v\n"));
  EXPECT_THAT(o.out, HasSubstr("msg=new\n"));
  // The old logger must not write to the new destination as well.
  EXPECT_EQ(o.out.find("old"), std::string::npos);
}

// The trailing newline is taken off, so the message is "library says" and the output stays a
// single line. The configured service is not added.
TEST(LoggerTest, PrintIsAnInfoLineWithoutFields) {
  const ordered_json line = OneJsonLine(JsonConfig("svc"), [] { Print("library says\n"); });
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["msg"], "library says");
  EXPECT_EQ(FieldKeys(line), std::vector<std::string>{});

  InitLogger(Config{});  // error level
  EXPECT_EQ(Capture([] { Print("hidden"); }).out, "");
}

TEST(LoggerTest, FileOutputWritesJsonLinesWithoutInterleaving) {
  // mkdtemp replaces the six X characters in place, so it needs a buffer of its own that it may
  // write to.
  std::string tmpl = testing::TempDir() + "logger_file_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // The "logs" directory does not exist yet, so opening the file has to create it.
  const fs::path file = fs::path(tmpl) / "logs" / "svc.log";
  Config config = JsonConfig("svc");
  config.Output = "file";
  config.OutputFile = file.string();
  InitLogger(config);

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(3000, 'x');  // well beyond one pipe-sized write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread derives its own logger from the shared default, so separate loggers write to
      // one file at the same time.
      const Logger l = Default().WithField("thread", t);
      for (int n = 0; n < kLines; ++n) l.Infof("%d %s", n, payload);
    });
  }
  for (auto& th : threads) th.join();
  InitLogger(Config{});  // lets go of the file

  std::ifstream in(file);
  // next[t] is the number expected in the next line of thread t. Lines of different threads may
  // mix freely, but those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const ordered_json j = ordered_json::parse(line);  // throws on a torn line
    const int t = j["thread"];
    ASSERT_EQ(j["msg"], std::to_string(next[t]++) + " " + payload);
  }
  // 8 threads with 200 lines each make 1600. Without this check, lines missing at the end of a
  // thread would go unnoticed.
  EXPECT_EQ(count, kThreads * kLines);
  fs::remove_all(tmpl);
}

TEST(LoggerDeathTest, FatalWritesAnErrorLineAndExitsWithStatusOneWithoutCleanUp) {
  // The child starts the test binary afresh instead of only forking, so threads of earlier tests
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](bool ln) {
    Config config = JsonConfig();
    // EXPECT_EXIT matches against the child's standard error, so the line has to go there.
    config.Output = "stderr";
    InitLogger(config);
    // An ordinary exit would run this handler. That its text is missing shows that the process
    // ended without exit handlers.
    std::atexit([] { std::fputs("clean-up ran\n", stderr); });
    // Fatalln does not return, so the call below is reached only when ln is false.
    if (ln) Default().WithField("k", 1).Fatalln("fatal", 7);
    Fatalf("fatal %d", 7);
  };
  EXPECT_EXIT(run(false), testing::ExitedWithCode(1),
              testing::AllOf(HasSubstr(R"("level":"ERROR","msg":"fatal 7"})"), testing::Not(HasSubstr("clean-up"))));
  EXPECT_EXIT(run(true), testing::ExitedWithCode(1),
              testing::AllOf(HasSubstr(R"("level":"ERROR","msg":"fatal 7","k":1})"),
                             testing::Not(HasSubstr("clean-up"))));
}

// Runs in a fresh process (threadsafe death-test style re-executes the
// binary), so it sees the logger as it is before InitLogger.
TEST(LoggerDeathTest, InitialLoggerWritesInfoAndAboveToStderrInPlainForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    Default().SetLevel(DebugLevel);  // no effect before InitLogger
    // Status 3 makes the test fail, because 0 is expected, and sets this case apart from wrong
    // output.
    if (IsLevelEnabled(DebugLevel)) std::_Exit(3);
    Debugf("hidden");
    Infof("started %d", 1);
    Default().WithField("k", "v w").Warnf("warned");
    WithContext(NewTagContext(Bg(), "__main__")).Errorf("failed");
    // _Exit does not flush the C streams, so lines still buffered would be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  // The match covers the whole of standard error, so a "hidden" line would break it. This form has
  // the bare date, time and level in front and quotes a field value that holds a blank.
  const std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO started 1\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN warned k="v w"\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR failed tag=__main__\n)");
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              testing::Truly([&](const std::string& err) { return std::regex_match(err, want); }));
}

}  // namespace
}  // namespace service::logger
