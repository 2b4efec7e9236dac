// The repair rules of the data operations over a scripted connection: which
// failures repair and run once more, which report a missing resource and
// which come back as they were thrown.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "service/errors/response_error.h"
#include "service/gormdb/gormdb.h"

namespace service::gormdb {
namespace {

using json::Value;

// Every statement is recorded; the next scripted failure, if any, is thrown.
struct Script {
  // Failed attempts are recorded too, so the size is the number of tries.
  std::vector<std::string> statements;
  // Taken from the front, one per statement; once it is empty, statements succeed.
  std::deque<std::exception_ptr> failures;
};

// Every successful Exec reports one affected row, and every successful Query returns a single
// count row holding 0, whatever the SQL says.
class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  std::int64_t Exec(std::string_view sql, const std::vector<Param>&) override {
    Next(sql);
    return 1;
  }
  Rows Query(std::string_view sql, const std::vector<Param>&) override {
    Next(sql);
    Rows rows;
    rows.Columns = {"count"};
    rows.Kinds = {ColumnKind::Int};
    rows.Values = {{std::string("0")}};
    return rows;
  }
  void Ping() override {}
  bool Broken() const override { return false; }
  bool Alive() override { return true; }
  void Interrupt() noexcept override {}
  void Abort() noexcept override {}

 private:
  void Next(std::string_view sql) {
    // Recorded before the possible throw, so that a failing statement still counts.
    script_->statements.emplace_back(sql);
    if (script_->failures.empty()) return;
    auto failure = script_->failures.front();
    script_->failures.pop_front();
    std::rethrow_exception(failure);
  }
  // Shared with the fixture, so any connection the pool opens uses the same queue and record.
  std::shared_ptr<Script> script_;
};

QueryOption Filter(Value filter) {
  QueryOption q;
  q.Filter = std::move(filter);
  return q;
}

struct Repairs : ::testing::Test {
  // Must be declared before db, whose initializer copies this pointer into the connection factory.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  gormdb db{Handle("postgres",
                   std::make_shared<Pool>([s = script](const context::Context&) { return std::make_unique<ScriptedConn>(s); }),
                   StatementLog{1, false, ""}),
            1000, DBConfig{}};
  const context::Context ctx = context::Background();

  void Fail(const std::string& message, const std::string& code) {
    script->failures.push_back(std::make_exception_ptr(PostgresError("ERROR", message, code)));
  }
  // Returns 0 when nothing is thrown. An exception of another type escapes and fails the test.
  int Code(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const errors::ResponseError& e) {
      return e.Code;
    }
    return 0;
  }
};

TEST_F(Repairs, DoesNotExistAndStalePlansRunOnceMore) {
  Fail("function nope() does not exist", "42883");
  EXPECT_EQ(db.UpdateByID(ctx, "p", "t", "1", Value{{"a", 1}}), 1);
  EXPECT_EQ(script->statements.size(), 2u) << "a map migrates nothing; the update ran twice";

  // The record accumulates across calls, so it is emptied before the next count.
  script->statements.clear();
  Fail("cached plan must not change result type", "0A000");
  EXPECT_EQ(db.UpdateFilter(ctx, "p", "t", Filter(Value{{"a", 1}}), Value{{"a", 2}}), 1);
  EXPECT_EQ(script->statements.size(), 2u);

  // One repair per call: the second failure comes back mapped, unclassified.
  Fail("column \"x\" does not exist", "42703");
  // The first failure hits the original run and this one hits the retry, which leaves the queue
  // empty.
  Fail("column \"x\" does not exist", "42703");
  EXPECT_EQ(Code([&] { db.UpdateByID(ctx, "p", "t", "1", Value{{"x", 1}}); }), 100030007);
}

TEST_F(Repairs, MissingStorageIsAMissingResourceOrNothing) {
  Fail("relation \"p.t\" does not exist", "42P01");
  // UpdateByID and FindByID pass missingFails as true and give the missing-resource code; Count
  // and ReplaceFilter pass false and give 0. None of them runs again, so one queued failure per
  // call is enough.
  EXPECT_EQ(Code([&] { db.UpdateByID(ctx, "p", "t", "1", Value{{"a", 1}}); }), 100030002);
  Fail("schema \"p\" does not exist", "3F000");
  Value row = Value::object();
  EXPECT_EQ(Code([&] { db.FindByID(ctx, "p", "t", "1", row); }), 100030002);
  Fail("relation \"p.t\" does not exist", "42P01");
  EXPECT_EQ(db.Count(ctx, "p", "t", QueryOption{}, Model{}), 0);
  Fail("relation \"p.t\" does not exist", "42P01");
  EXPECT_EQ(db.ReplaceFilter(ctx, "p", "t", QueryOption{}, Value{{"a", 1}}), 0);
}

TEST_F(Repairs, OtherFailuresComeBackAsThrown) {
  Fail("duplicate key value violates unique constraint", "23505");
  EXPECT_EQ(Code([&] { db.UpdateByID(ctx, "p", "t", "1", Value{{"a", 1}}); }), 100030001);
  // One statement shows that a duplicate key triggers no second run.
  EXPECT_EQ(script->statements.size(), 1u);
  // A refused write filter is the bad-request error, before any statement.
  EXPECT_EQ(Code([&] { db.UpdateFilter(ctx, "p", "t", Filter(Value{{"$or", "x"}}), Value{{"a", 1}}); }),
            400);
  // Still 1 from the update before: the refused filter sent nothing.
  EXPECT_EQ(script->statements.size(), 1u);
}

}  // namespace
}  // namespace service::gormdb
