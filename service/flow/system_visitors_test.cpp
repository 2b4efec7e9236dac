/*
 * Checks the system time and system variable expressions through whole templates. The time tests
 * compare with the local clock, the parse test pins positions and error texts, and the
 * SystemVariable fixture installs a fake cache function that records its calls. From those records
 * the tests tell whether a value came from the flow variables or from the cache.
 */
#include "service/flow/system_visitors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/flow_test_support.h"
#include "service/flow/record_caches.h"
#include "service/logger/logger.h"

namespace service::flow {
namespace {

using json::Value;
using testing::Evaluate;
using testing::What;

// Computes the expected day separately from the code under test, in the same local time zone.
std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

TEST(SystemTime, DateAndDateTime) {
  const std::regex date_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  // Apart from ".date", a path without a dot selects the key made from it, so an empty path,
  // trailing blanks and arbitrary words all give the full date and time.
  for (const char* text : {"{{#$time}}", "{{#$time  }}", "{{#$timeanything}}", "{{#$time word }}"}) {
    // The day is taken before the evaluation and again after it, so a run that crosses midnight
    // still matches one of the two.
    std::string before = LocalDate();
    Value got = Evaluate(text, "{}");
    ASSERT_TRUE(got.is_string()) << text;
    EXPECT_TRUE(std::regex_match(got.get<std::string>(), date_time)) << text << " gave " << got;
    std::string day = got.get<std::string>().substr(0, 10);
    EXPECT_TRUE(day == before || day == LocalDate()) << got;
  }
  for (const char* text : {"{{#$time.date}}", "{{#$time .date }}"}) {
    std::string before = LocalDate();
    Value got = Evaluate(text, "{}");
    EXPECT_TRUE(got == Value(before) || got == Value(LocalDate())) << text << " gave " << got;
  }
  // A leading dot makes the text a path that does not select the key of the same spelling, hence
  // the error with the dot kept in it.
  EXPECT_EQ(What([] { Evaluate("{{#$time.year}}", "{}"); }), "模版 .year 变量不存在");
  EXPECT_EQ(What([] { Evaluate("{{#$time.}}", "{}"); }), "模版 . 变量不存在");
  // In a larger template the date and time is text among the rest.
  Value mixed = Evaluate("on {{#$time.date}}!", "{}");
  EXPECT_TRUE(std::regex_match(mixed.get<std::string>(), std::regex(R"(on \d{4}-\d{2}-\d{2}!)"))) << mixed;
}

TEST(SystemExpressions, ParseAndShape) {
  // The first expression is 27 characters long and starts at 1, so it ends at 28; "b" takes
  // position 28 and the time expression starts at 29.
  auto root = expr::Parse("a{{#$systemVariable. name }}b{{#$time .date}}", ExpressionKinds());
  ASSERT_EQ(root->Children().size(), 4u);
  const expr::ExprPtr& variable = root->Children()[1];
  EXPECT_EQ(variable->Content(), "{{#$systemVariable. name }}");
  EXPECT_EQ(variable->Variable(), "#$systemVariable.name");
  EXPECT_EQ(variable->Start(), 1);
  EXPECT_EQ(variable->End(), 28);
  EXPECT_TRUE(variable->Children().empty());
  EXPECT_EQ(root->Children()[3]->Variable(), "");
  EXPECT_EQ(root->Children()[3]->Start(), 29);

  // The error quotes what follows the start marker, here "x", and in the next case nothing.
  EXPECT_EQ(What([] { expr::Parse("{{#$systemVariable.x", ExpressionKinds()); }),
            "syntax: not found the suffix '}}' of system variable expression in 'x'");
  EXPECT_EQ(What([] { expr::Parse("{{#$time", ExpressionKinds()); }),
            "syntax: not found the suffix '}}' of system variable expression in ''");
  for (const char* text : {"{{#$systemVariable.a{{b}}}}", "{{#$time{{b}}}}"}) {
    std::string error = What([&] { expr::Parse(text, ExpressionKinds()); });
    std::string expected = std::string("syntax: system variable expression at position 0 '") + text +
                           "' cannot contains sub-expressions";
    // Searches for the message instead of comparing it whole, so text that the parser puts around
    // it does not matter.
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

// The fake's behaviour is steered by members: a non-empty failure makes it throw, and the id
// "novalue" gives a record without a "value" member.
class SystemVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordCaches caches;
    caches.GetSystemVariable = [this](const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient* data,
                                      const std::string& project, const std::string& id) -> Value {
      EXPECT_EQ(data, &data_);
      // Recorded before the fake can throw, so failing calls are listed as well.
      calls.push_back(project + " " + id);
      if (!failure.empty()) throw std::runtime_error(failure);
      if (id == "novalue") return Value{{"id", id}};
      return Value{{"id", id}, {"name", "N"}, {"value", {{"limit", 5}}}};
    };
    SetRecordCaches(std::move(caches));
  }
  // The installed function captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { SetRecordCaches({}); }

  Value eval(std::string_view text, std::string variables) { return Evaluate(text, std::move(variables), &data_); }

  testing::NoData data_;
  std::vector<std::string> calls;
  std::string failure;
};

TEST_F(SystemVariable, HeldInTheVariables) {
  EXPECT_EQ(eval("{{#$systemVariable.speed}}", R"({"#$systemVariable":{"speed":5}})"), Value(5.0));
  // Null is a held value: the result is null and, as the check on calls below shows, the cache is
  // not asked.
  EXPECT_EQ(eval("{{#$systemVariable.speed}}", R"({"#$systemVariable":{"speed":null}})"), Value());
  // The path can go deeper than the variable's name and select a member inside its value.
  EXPECT_EQ(eval("{{#$systemVariable.speed.max}}", R"({"#$systemVariable":{"speed":{"max":"9"}}})"), Value("9"));
  EXPECT_EQ(eval("{{#$systemVariable.  speed }}", R"({"#$systemVariable":{"speed":[1]}})"), Value::array({1.0}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(SystemVariable, ReadFromTheCache) {
  // The process id in the name keeps test processes running at the same time from writing to one
  // file.
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("system_visitors_test_" + std::to_string(getpid()) + ".log");
  logger::Config config;
  // The lookup message is written with Debugf, so a higher level would leave it out of the file.
  config.Level = logger::DebugLevel;
  config.Output = "file";
  config.OutputFile = log.string();
  logger::InitLogger(config);

  // Only the record's "value" member comes back, not its id or name.
  EXPECT_EQ(eval("{{#$systemVariable.speed}}", R"({"#project":"p1"})"), (Value{{"limit", 5}}));
  EXPECT_EQ(eval("{{#$systemVariable.novalue}}", R"({"#project":"p1"})"), Value());
  // One call per evaluation, in order, with the project taken from "#project".
  EXPECT_EQ(calls, (std::vector<std::string>{"p1 speed", "p1 novalue"}));

  // Switches the logger back to a default configuration before the file is read and removed.
  logger::InitLogger(logger::Config{});
  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  std::filesystem::remove(log);
  EXPECT_NE(lines.str().find("查询数据字典: id=speed"), std::string::npos) << lines.str();
}

TEST_F(SystemVariable, Failures) {
  // A missing project and an empty one give the same error, and both stop before the cache is
  // called.
  EXPECT_EQ(What([&] { eval("{{#$systemVariable.speed}}", "{}"); }), "项目id变量为空");
  EXPECT_EQ(What([&] { eval("{{#$systemVariable.speed}}", R"({"#project":""})"); }), "项目id变量为空");
  EXPECT_TRUE(calls.empty());
  failure = "查询接口错误,down";
  try {
    eval("{{#$systemVariable.speed}}", R"({"#project":"p1"})");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "查询系统变量失败,变量:speed,错误:查询接口错误,down");
    // Beyond the message text, the original failure must still be found in the chain of causes.
    EXPECT_TRUE(errors::Is(e, std::runtime_error("查询接口错误,down")));
  }
}

}  // namespace
}  // namespace service::flow
