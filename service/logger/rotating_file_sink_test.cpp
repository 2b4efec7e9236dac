/*
 * Drives the size-rotating sink against real files in a temporary directory and compares what ends
 * up on disk. Tests log lines of known size, wait with WaitIdle, then list the rotated files and
 * read them back through zlib. The wait has to come before the listing, since compression and
 * removal run on the sink's own thread beside the logging calls. The last test checks stderr
 * instead, for a path that cannot be opened.
 */
#include "service/logger/rotating_file_sink.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RotatingFileSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "rotating_sink_XXXXXX";
    // mkdtemp replaces the six X in the string itself, so tmpl holds the real path only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls the sink without a logger or a pattern. The tests expect the same bytes in the file, so
  // a line has to bring its own line break.
  static void Log(RotatingFileSink& sink, const std::string& line) {
    sink.log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                      spdlog::string_view_t(line.data(), line.size())));
  }

  // Line n, exactly 100 bytes with its line break.
  static std::string Line(int n) {
    std::string s = "line " + std::to_string(n) + " ";
    s.resize(99, '.');
    return s + "\n";
  }
  static std::string Lines(int from, int to) {
    std::string s;
    for (int n = from; n <= to; ++n) s += Line(n);
    return s;
  }

  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }

  // Failures come back as marker texts that match no expected content, so they show up in the
  // caller's comparison.
  static std::string ReadGzip(const fs::path& p) {
    gzFile in = gzopen(p.c_str(), "rb");
    if (!in) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const bool ok = n == 0 && gzclose(in) == Z_OK;
    return ok ? out : "<corrupt gzip>";
  }

  // Rotated files, oldest first (their names sort by time).
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("app-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S.000", &tm);
    return buf;
  }

  fs::path dir_;
};

TEST_F(RotatingFileSinkTest, RotatesBySizeCompressesAndKeepsTheNewest) {
  {
    RotatingFileSink sink((dir_ / "app.log").string(), 1000, 3, 0);
    for (int n = 1; n <= 60; ++n) Log(sink, Line(n));
    ASSERT_TRUE(sink.WaitIdle(10s)) << "rotated files were not compressed in time";

    // 10 lines fill a file; the 11th opens the next: 5 rotations, 3 kept.
    const std::vector<fs::path> backups = Backups();
    ASSERT_EQ(backups.size(), 3u);
    // gzread passes a file that is not gzip through unchanged, so the contents alone would not
    // show that it was compressed.
    for (const auto& b : backups) EXPECT_EQ(b.extension(), ".gz") << b;
    EXPECT_EQ(ReadGzip(backups[0]), Lines(21, 30));
    EXPECT_EQ(ReadGzip(backups[1]), Lines(31, 40));
    EXPECT_EQ(ReadGzip(backups[2]), Lines(41, 50));
    EXPECT_EQ(ReadFile(dir_ / "app.log"), Lines(51, 60));
  }
  // Without a count limit every rotated file stays.
  fs::remove_all(dir_);
  {
    RotatingFileSink sink((dir_ / "app.log").string(), 1000, 0, 0);
    for (int n = 1; n <= 35; ++n) Log(sink, Line(n));
    ASSERT_TRUE(sink.WaitIdle(10s)) << "rotated files were not compressed in time";
    const std::vector<fs::path> backups = Backups();
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_EQ(ReadGzip(backups[0]), Lines(1, 10));
    EXPECT_EQ(ReadGzip(backups[2]), Lines(21, 30));
  }
}

TEST_F(RotatingFileSinkTest, ExistingFileCountsAndOversizedLinesStandAlone) {
  const std::string old(950, 'o');
  std::ofstream(dir_ / "app.log") << old;
  RotatingFileSink sink((dir_ / "app.log").string(), 1000, 0, 0);
  Log(sink, Line(1));  // 950 + 100 > 1000: the old content is rotated first
  const std::string big(3000, 'b');
  Log(sink, big);  // larger than the limit: a file of its own, not lost
  Log(sink, Line(2));
  ASSERT_TRUE(sink.WaitIdle(10s)) << "rotated files were not compressed in time";
  const std::vector<fs::path> backups = Backups();
  // One rotation before each logged line: 950 + 100, 100 + 3000 and 3000 + 100 all pass 1000. They
  // may fall within one millisecond, the finest step of a name, and the names must still differ
  // and sort in order.
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(ReadGzip(backups[0]), old);
  EXPECT_EQ(ReadGzip(backups[1]), Line(1));
  EXPECT_EQ(ReadGzip(backups[2]), big);
  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(2));
}

TEST_F(RotatingFileSinkTest, RemovesOldFilesAndCompressesLeftovers) {
  const std::time_t now = std::time(nullptr);
  const std::string recent = "app-" + Stamp(now - 3600) + ".log";
  std::ofstream(dir_ / ("app-" + Stamp(now - 30 * 86400) + ".log")) << "old\n";
  std::ofstream(dir_ / ("app-" + Stamp(now - 10 * 86400) + ".log.gz")) << "old gz";
  std::ofstream(dir_ / recent) << "recent\n";
  std::ofstream(dir_ / "app-notastamp.log") << "mine\n";
  std::ofstream(dir_ / "other.log") << "other\n";

  // No line is logged here: the pass that a new sink starts with has to do all the work, with an
  // age limit of 7 days and no count limit.
  RotatingFileSink sink((dir_ / "app.log").string(), 1 << 20, 0, 7);
  ASSERT_TRUE(sink.WaitIdle(10s)) << "the first tidy-up pass did not finish in time";

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The files of 30 and 10 days ago are gone, the one of an hour ago is compressed, and a name
  // without a valid stamp is left alone. app.log is there because creating the sink creates it.
  std::vector<std::string> want = {"app-notastamp.log", recent + ".gz", "app.log", "other.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(ReadGzip(dir_ / (recent + ".gz")), "recent\n");
}

TEST_F(RotatingFileSinkTest, UnopenableFileDropsLinesWithoutThrowing) {
  // A regular file stands where the log path needs a directory, so app.log cannot be created below
  // it.
  std::ofstream(dir_ / "file") << "x";
  testing::internal::CaptureStderr();
  {
    RotatingFileSink sink((dir_ / "file" / "app.log").string(), 1000, 0, 0);
    EXPECT_NO_THROW(Log(sink, Line(1)));
    EXPECT_NO_THROW(Log(sink, Line(2)));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logger: cannot open"), std::string::npos) << err;
  // The first and the last match are at the same place only if the text occurs once, although two
  // lines were dropped.
  EXPECT_EQ(err.find("logger: cannot open"), err.rfind("logger: cannot open")) << "reported more than once: " << err;
}

}  // namespace
}  // namespace service::logger
