// What the record refresh counts against its budget, against what the
// allocator says its values take: queued, held after a failed run, and
// while a run writes them.
#include "internal/app/api/records/record_refresh.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>

#include "service/gormdb/client.h"
#include "service/json/time_value.h"
#include "tests/support/log_lines.h"
#include "tests/support/mq_double.h"

namespace {

namespace api = app::api;
namespace gormdb = service::gormdb;
namespace json = service::json;

// The bytes the allocator has given out and not got back, all arenas.
std::size_t InUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A database that cannot be reached, which notes what the process holds
// while a run writes.
struct Unreachable : gormdb::Client {
  std::size_t peak = 0;
  void Transaction(const service::context::Context&, const std::function<void(gormdb::SimpleClient&)>&) override {
    peak = std::max(peak, InUse());
    throw std::runtime_error("dial tcp 127.0.0.1:5432: connect: connection refused");
  }
};

struct Shape {
  const char* name;
  int records;
  int entries_a_record;  // appended before a run
  std::function<api::BatchUpdateCache(const std::string& record, int i)> entry;
};

api::BatchUpdateCache Of(const std::string& record) {
  api::BatchUpdateCache e;
  e.ProjectID = "gt_refresh_budget_project";  // longer than a short text
  e.TableID = "ghost";
  e.DataID = record;
  return e;
}

const Shape kShapes[] = {
    {"connect times of new records", 40000, 1,
     [](const std::string& record, int) {
       api::BatchUpdateCache e = Of(record);
       e.Item["connectTime"] = json::TimeValue(json::TimePoint(std::chrono::milliseconds(1700000000000)));
       return e;
     }},
    {"computed records of four fields with a long text", 10000, 1,
     [](const std::string& record, int i) {
       api::BatchUpdateCache e = Of(record);
       e.Item["total"] = i;
       e.Item["ratio"] = i / 7.0;
       e.Item["state"] = "running";
       e.Item["note"] = std::string(300, 'n');
       return e;
     }},
    {"values of ten data points a record", 4000, 10,
     [](const std::string& record, int i) {
       api::BatchUpdateCache e = Of(record);
       e.TagID = "tag_" + std::to_string(i % 10);
       e.Value = i * 1.5;
       e.Item["field_of_tag_" + std::to_string(i % 10)] = e.Value;
       return e;
     }},
};

// Queued, held after a failed run, and at any moment of the runs that
// follow: the values never take more than they are counted, so the budget
// bounds the memory they take. Each shape in a process of its own, whose
// blocks all come from its heap, never trimmed: how far the heap grew is
// the most the values took at once (fragments included).
class RecordRefreshBudget : public ::testing::TestWithParam<Shape> {};

void Measure(const Shape& shape) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  tests::support::NullMQ mq;
  Unreachable db;
  const std::size_t before = InUse();
  const std::size_t heap_before = mallinfo2().arena;
  api::RecordRefresh q(std::size_t{1} << 30);
  for (int r = 0; r < shape.records; ++r) {
    const std::string record = "r" + std::to_string(r);
    for (int i = 0; i < shape.entries_a_record; ++i) q.Append(shape.entry(record, r * shape.entries_a_record + i));
  }
  const std::size_t queued = InUse() - before;
  const std::size_t counted_queued = q.Bytes();
  q.CheckFreshTimeout(db, mq, 1);
  const std::size_t held = InUse() - before;
  const std::size_t counted_held = q.Bytes();
  q.CheckFreshTimeout(db, mq, 2);
  const std::size_t highest = mallinfo2().arena - heap_before;
  std::fprintf(stderr, "%s: queued %zu B (counted %zu), held %zu B (counted %zu), at most %zu B at once\n",
               shape.name, queued, counted_queued, held, counted_held, highest);
  const bool within = queued <= counted_queued && held <= counted_held &&
                      highest <= std::max(counted_queued, counted_held) && q.Dropped() == 0;
  std::exit(within ? 0 : 1);
}

TEST_P(RecordRefreshBudget, CountsAtLeastWhatTheValuesTake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Measure(GetParam()), ::testing::ExitedWithCode(0), "") << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordRefreshBudget, ::testing::ValuesIn(kShapes), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// Milliseconds into the day of a log line's time ("2024-03-05T09:02:03.045+08:00").
long DayMillis(const std::string& time) {
  return ((std::stol(time.substr(11, 2)) * 60 + std::stol(time.substr(14, 2))) * 60 + std::stol(time.substr(17, 2))) *
             1000 +
         std::stol(time.substr(20, 3));
}

// Past the budget an entry, or a value a failed run would hold again, is
// dropped: warned about at most once a second with the count since the
// last line and the total, and counted for the stop, one a field, so that
// every field appended is held or dropped.
TEST(RecordRefreshDrops, CountedForTheStopAndWarnedAboutAtMostOnceASecond) {
  tests::support::NullMQ mq;
  Unreachable db;
  api::RecordRefresh q(256u << 10);
  std::size_t fields = 0;
  const auto lines = tests::support::LogLinesOf([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      api::BatchUpdateCache e = Of("r" + std::to_string(i));
      e.Item["total"] = i;
      e.Item["state"] = "running";
      q.Append(std::move(e));
      fields += 2;
      if (i % 200 == 0) {
        q.CheckFreshTimeout(db, mq, i);  // held again, within what is left
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    q.CheckFreshTimeout(db, mq, std::numeric_limits<std::int64_t>::max());
    // The flusher's own lines only.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  const std::regex drop(R"(记录刷新的待写入值已满,已丢弃 (\d+) 条\(共 (\d+) 条\))");
  std::uint64_t sum = 0;
  std::uint64_t total = 0;
  std::vector<long> at;
  for (const auto& line : lines) {
    std::smatch m;
    const std::string msg = line.value("msg", "");
    if (!std::regex_match(msg, m, drop)) continue;
    sum += std::stoull(m[1]);
    total = std::stoull(m[2]);
    at.push_back(DayMillis(line.value("time", "")));
  }
  ASSERT_GE(at.size(), 2u) << "the drops of 2.5 s were not warned about";
  for (std::size_t i = 1; i < at.size(); ++i) {
    const long gap = (at[i] - at[i - 1] + 86400000) % 86400000;
    EXPECT_GE(gap, 950) << "two drop warnings " << gap << " ms apart";
  }
  EXPECT_EQ(sum, q.Dropped());
  EXPECT_EQ(total, q.Dropped());
  const api::RecordRefresh::Left left = q.Count();
  EXPECT_GT(left.lost, 0u);
  EXPECT_EQ(left.unknown, 0u);
  EXPECT_EQ(left.lost + left.dropped, fields) << "a field neither held nor counted dropped";
  EXPECT_LE(q.Bytes(), 256u << 10);
}

}  // namespace
