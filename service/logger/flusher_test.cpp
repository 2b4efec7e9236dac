// The counts the flusher writes: drop counts and repeated lines, logged
// within a second or so although nothing follows them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/config.h"
#include "service/logger/drop_count.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The default logger writing JSON lines into a file of its own while it
// lives.
class LogFile {
 public:
  LogFile() {
    std::string dir = testing::TempDir() + "flusher_XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    path_ = fs::path(dir) / "svc.log";
    Config config;
    config.Level = InfoLevel;
    config.Format = "json";
    config.Output = "file";
    config.OutputFile = path_.string();
    InitLogger(config);
  }
  ~LogFile() { InitLogger(Config{}); }

  std::vector<json> Lines() const {
    std::vector<json> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The lines once done(lines) holds; fails after 10 s.
  template <class Done>
  std::vector<json> Await(Done&& done) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<json> lines = Lines();
      if (done(lines)) return lines;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the lines awaited never came; written: " << json(lines).dump();
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  fs::path path_;
};

// What the drop lines "dropped N (M in all)" say: the sum of the N and the last M.
std::pair<int, int> Dropped(const std::vector<json>& lines) {
  int sum = 0, total = 0;
  for (const json& l : lines) {
    int n = 0, m = 0;
    if (std::sscanf(l.value("msg", "").c_str(), "dropped %d (%d in all)", &n, &m) == 2) {
      sum += n;
      total = m;
    }
  }
  return {sum, total};
}

TEST(DropCountTest, DropsInARowAreLoggedWithoutALaterOneAndTheRestWhenTheCountGoes) {
  LogFile log;
  {
    DropCount count("dropped %d (%d in all)");
    for (int i = 0; i < 1000; ++i) count.Add();
    const auto lines = log.Await([](const auto& l) { return Dropped(l).second == 1000; });
    EXPECT_EQ(Dropped(lines).first, 1000);
    EXPECT_EQ(lines.at(0).value("level", ""), "WARN");
    count.Add(5);
  }
  EXPECT_EQ(Dropped(log.Lines()), std::make_pair(1005, 1005)) << "the rest, as the count went";
}

TEST(RepeatedLogTest, OneLineASecondThatSaysHowManyWereHeldBack) {
  LogFile log;
  RepeatedLog failed(Level::Error);
  for (int i = 0; i < 100; ++i) failed.Logf("lookup %d failed", i);
  // Each line stands for itself and the ones it says were held back.
  auto told = [](const std::vector<json>& lines) {
    int n = 0;
    for (const json& l : lines) n += 1 + l.value("suppressed", 0);
    return n;
  };
  const auto lines = log.Await([&](const auto& l) { return told(l) == 100; });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("msg", ""), "lookup 0 failed");
  EXPECT_FALSE(lines[0].contains("suppressed"));
  EXPECT_EQ(lines[1].value("msg", ""), "lookup 1 failed") << "the first held back, written by the flusher";
  EXPECT_EQ(lines[1].value("level", ""), "ERROR");
  EXPECT_EQ(told(lines), 100);

}

// Sources fold apart: one flooding hides nothing of another; past the bound
// the new ones share one more.
TEST(RepeatedLogTest, EachSourceFoldsItsOwnLines) {
  LogFile log;
  RepeatedLogs topics(Level::Warn);
  for (int i = 0; i < 50; ++i) topics.Logf("data", "bad topic %d", i);
  topics.Logf("warning", "bad topic %d", 0);
  for (int s = 0; s < 200; ++s) topics.Logf("t" + std::to_string(s), "new source %d", s);
  auto told = [](const std::vector<json>& lines) {
    int n = 0;
    for (const json& l : lines) n += 1 + l.value("suppressed", 0);
    return n;
  };
  const auto lines = log.Await([&](const auto& l) { return told(l) == 50 + 1 + 200; });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("msg", ""), "bad topic 0");
  EXPECT_EQ(lines[1].value("msg", ""), "bad topic 0") << "the other source's line is not held back";
  // 2 sources so far: 62 more of their own, then the rest share one (its
  // first line, then the held-back one with their count).
  const auto fresh = std::count_if(lines.begin(), lines.end(),
                                   [](const json& l) { return l.value("msg", "").starts_with("new source"); });
  EXPECT_EQ(fresh, 62 + 2);
}

TEST(ExcerptTest, ALongTextIsItsFirstBytesAndItsLength) {
  EXPECT_EQ(Excerpt("short"), "short");
  EXPECT_EQ(Excerpt(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(Excerpt(std::string(1000000, 'x')), std::string(200, 'x') + "...(1000000 bytes)");
  // "报" is 3 bytes: none is cut in two.
  std::string wide;
  while (wide.size() < 300) wide += "报";
  EXPECT_EQ(Excerpt(wide), wide.substr(0, 198) + "...(300 bytes)");
}

}  // namespace
}  // namespace service::logger
