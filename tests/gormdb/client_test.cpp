// The SQL client on both servers: per-project storage, migrations, the
// mapping of server errors, names that hold quotes, and a shared pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/gormdb/helpers.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace gormdb_test {
namespace {

using service::context::Background;

// Runs the database client against PostgreSQL and MariaDB, each test once per server through the
// suite's parameter. A test takes a project name from Project, builds that project's storage
// through db_, then sends raw statements through db_->DB() and compares rows, error codes or
// message texts. The two record types describe one table at two stages, so a migration shows up as
// the difference between their column lists. Tests of pool limits and failed opens build further
// clients from a changed copy of Section's configuration.
struct ItemV1 {
  std::string ID;
  std::string Name;
  std::string TableName() const { return "items"; }
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(ItemV1, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(ItemV1, Name, "column:name;size:24;index:idx_name;comment:名称"));
  }
};

// The same table a release later: one more column, with an index.
struct ItemV2 {
  std::string ID;
  std::string Name;
  // The zero is only the C++ default: a row stored before this column was added reads back as
  // null.
  std::int64_t Score = 0;
  bool Done = false;
  std::string TableName() const { return "items"; }
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(ItemV2, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(ItemV2, Name, "column:name;size:24;index:idx_name;comment:名称"),
                           SQL_FIELD(ItemV2, Score, "column:score;index:idx_score,sort:desc"),
                           SQL_FIELD(ItemV2, Done, "column:done"));
  }
};

// Keeps the reported order, so comparisons with this result check column order as well as names.
std::vector<std::string> Names(const std::vector<gormdb::ColumnType>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.Name);
  return out;
}

class SqlClient : public OnServer {
 protected:
  // How many databases (MySQL) or schemas (PostgreSQL) have exactly this name.
  std::int64_t StorageNamed(const std::string& name) {
    const auto rows = db_->DB().Query(Background(),
                                      "SELECT count(*) FROM information_schema.schemata WHERE schema_name = ?", {name});
    // count(*) without GROUP BY gives one row even when nothing matches, so both at(0) calls find
    // a cell. The number arrives as text.
    return std::stoll(*rows.Values.at(0).at(0));
  }
  const std::string& Dialect() const { return db_->DB().Dialector(); }
  // An identifier cannot be bound like a value, so statements are joined from the name TableRef
  // returns for this dialect.
  std::string Table(const std::string& project, const std::string& table) const {
    return gormdb::TableRef(Dialect(), project, table);
  }

};

// The storage, table and migration calls are each made twice, and the repeat must neither fail nor
// change anything. One row is stored before the migration, to show what happens to existing data.
TEST_P(SqlClient, ProjectStorageIsCreatedOnceAndTablesGainMissingColumns) {
  const std::string p = Project("store");
  db_->CreateDB(p);
  db_->CreateDB(p);
  EXPECT_EQ(StorageNamed(p), 1);

  const auto ctx = Background();
  db_->CreateTable(ctx, p, "items", gormdb::ModelOf(ItemV1{}));
  db_->CreateTable(ctx, p, "items", gormdb::ModelOf(ItemV1{}));
  EXPECT_EQ(Names(db_->GetColumnTypes(p, "items")), (std::vector<std::string>{"id", "name"}));

  // A value is bound, whatever it holds.
  const std::string tricky = "x');DROP TABLE items;--";
  EXPECT_EQ(db_->DB().Exec(ctx, "INSERT INTO " + Table(p, "items") + " (id, name) VALUES (?, ?)", {"1", tricky}), 1);

  // An existing table is left alone by CreateTable, brought up by UpdateTable.
  db_->CreateTable(ctx, p, "items", gormdb::ModelOf(ItemV2{}));
  EXPECT_EQ(db_->GetColumnTypes(p, "items").size(), 2u);
  const std::vector<ItemV2> batch;  // an empty list migrates its element type
  db_->UpdateTable(ctx, p, "items", gormdb::ModelOf(batch));
  db_->UpdateTable(ctx, p, "items", gormdb::ModelOf(ItemV2{}));
  EXPECT_EQ(Names(db_->GetColumnTypes(p, "items")), (std::vector<std::string>{"id", "name", "score", "done"}));
  // A map or a list of pointers is not a record: nothing changes, no error.
  db_->UpdateTable(ctx, p, "other", gormdb::ModelOf(service::json::Value::object()));
  EXPECT_FALSE(db_->HasTable(ctx, p, "other"));

  const auto rows = db_->DB().Query(ctx, "SELECT name, score FROM " + Table(p, "items") + " WHERE id = ?", {"1"});
  ASSERT_EQ(rows.Values.size(), 1u);
  EXPECT_EQ(rows.Values[0][0], tricky);
  // The row was inserted while the table had only id and name, so score is SQL NULL, which arrives
  // as nullopt and not as the text 0.
  EXPECT_EQ(rows.Values[0][1], std::nullopt);
  // The added column got its index.
  const auto indexes = db_->DB().Query(
      ctx,
      Dialect() == "mysql"
          ? "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? "
            "ORDER BY 1"
          : "SELECT indexname FROM pg_indexes WHERE schemaname = ? AND tablename = ? ORDER BY 1",
      {p, "items"});
  std::vector<std::string> names;
  for (const auto& r : indexes.Values) names.push_back(*r[0]);
  // Looks for the name instead of comparing the whole list, which also holds the primary key's
  // index under a name that differs by server.
  EXPECT_NE(std::find(names.begin(), names.end(), "idx_name"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "idx_score"), names.end());

  db_->DropColumn(p, "items", "done");
  db_->DropTable(p, "items");
  EXPECT_FALSE(db_->HasTable(ctx, p, "items"));
}

// Builds the storage one step at a time, so that each statement fails for a single reason: no
// project storage, then no table, then no column, and last a duplicate key.
TEST_P(SqlClient, MissingStorageMapsToItsCodesWithTheServersText) {
  const std::string p = Project("missing");
  const auto ctx = Background();
  auto mapped = [&](const std::string& sql) {
    // Returns a callable, because CodeOf runs the statement itself. The text is copied in, so the
    // callable does not depend on the argument's lifetime.
    return [&, sql] {
      try {
        db_->DB().Exec(ctx, sql);
      } catch (const std::exception&) {
        // Maps the exception while it is still being handled, then throws the result so that
        // CodeOf can read its code and text.
        service::errors::Throw(db_->resError(service::errors::CurrentError()));
      }
    };
  };
  std::string text;
  // Creating in a project whose database or schema does not exist.
  EXPECT_EQ(CodeOf(mapped("CREATE TABLE " + Table(p, "t") + " (id int)"), &text), 100030009);
  // The server's own code must survive the mapping: 1049 is MySQL's unknown database, 3F000
  // PostgreSQL's invalid schema name.
  EXPECT_NE(text.find(Dialect() == "mysql" ? "Error 1049" : "SQLSTATE 3F000"), std::string::npos) << text;

  db_->CreateDB(p);
  EXPECT_EQ(CodeOf(mapped("SELECT id FROM " + Table(p, "t")), &text), 100030008);
  EXPECT_NE(text.find(Dialect() == "mysql" ? "Error 1146" : "SQLSTATE 42P01"), std::string::npos) << text;

  db_->CreateTable(ctx, p, "items", gormdb::ModelOf(ItemV1{}));
  EXPECT_EQ(CodeOf(mapped("SELECT score FROM " + Table(p, "items")), &text), 100030007);
  EXPECT_NE(text.find(Dialect() == "mysql" ? "Error 1054" : "SQLSTATE 42703"), std::string::npos) << text;

  EXPECT_EQ(CodeOf(mapped("INSERT INTO " + Table(p, "items") + " (id) VALUES ('a'), ('a')")), 100030001);
}

TEST_P(SqlClient, RepairAfterAFailedStatementCreatesWhatIsMissing) {
  const std::string p = Project("repair");
  const auto ctx = Background();
  const ItemV2 item;
  const std::string insert = "INSERT INTO " + Table(p, "items") + " (id, name, score) VALUES (?, ?, ?)";
  // Null means the insert went through, so the same lambda first supplies the error to repair and
  // later proves the repair.
  auto failure = [&]() -> service::errors::Error {
    try {
      db_->DB().Exec(ctx, insert, {"1", "n", std::int64_t{5}});
    } catch (const std::exception&) {
      return db_->resError(service::errors::CurrentError());
    }
    return nullptr;
  };
  // Nothing exists yet: database or schema, then table.
  service::errors::Error err = failure();
  ASSERT_NE(err, nullptr);
  // One call creates both the storage and the table. The name "ignored" has no effect: the insert
  // that follows goes to items, the name given by the record's TableName.
  EXPECT_EQ(db_->CheckSchemaErrAndCreate(ctx, p, "ignored", gormdb::ModelOf(item), err), nullptr);
  EXPECT_EQ(failure(), nullptr);

  // A table of the older release lacks a column.
  const std::string q = Project("repair");
  db_->CreateDB(q);
  db_->CreateTable(ctx, q, "items", gormdb::ModelOf(ItemV1{}));
  const std::string insert_q = "INSERT INTO " + Table(q, "items") + " (id, score) VALUES (?, ?)";
  try {
    db_->DB().Exec(ctx, insert_q, {"1", std::int64_t{5}});
    // FAIL leaves the test here; going on would use the err left over from the first project.
    FAIL() << "the column was there";
  } catch (const std::exception&) {
    err = db_->resError(service::errors::CurrentError());
  }
  // Unlike the first repair, this one returns the unknown column error although the column has
  // been added. The caller has to run the statement again, as the next line does.
  EXPECT_TRUE(service::errors::Is(db_->CheckSchemaErrAndCreate(ctx, q, "", gormdb::ModelOf(item), err),
                                  gormdb::ErrUnknownColumn));
  EXPECT_EQ(db_->DB().Exec(ctx, insert_q, {"1", std::int64_t{5}}), 1);

  // An error that says nothing is missing comes back as it was.
  const auto other = service::errors::New("other");
  EXPECT_EQ(db_->CheckSchemaErrAndCreate(ctx, q, "", gormdb::ModelOf(item), other), other);
  // A record that does not name its table is refused.
  struct Anonymous {
    std::string ID;
    static constexpr auto SqlFields() { return std::make_tuple(SQL_FIELD(Anonymous, ID, "column:id")); }
  };
  // err still holds the unknown column error, which calls for a repair, but Anonymous has no
  // TableName to say where.
  const auto refused = db_->CheckErrAndCreate(ctx, q, "", gormdb::ModelOf(Anonymous{}), err);
  ASSERT_NE(refused, nullptr);
  EXPECT_STREQ(refused->what(), "格式不正确");
}

TEST_P(SqlClient, AProjectIdWithQuotesNamesExactlyOneStorage) {
  // The backtick quotes identifiers in MySQL, the double quote in PostgreSQL, the single quote
  // ends a string and the semicolon a statement, so a name left unescaped breaks on either server.
  const std::string p = Project("q") + "`\"'; x";
  db_->CreateDB(p);
  db_->CreateDB(p);
  EXPECT_EQ(StorageNamed(p), 1);
  const auto ctx = Background();
  db_->CreateTable(ctx, p, "t`\"x", gormdb::ModelOf(ItemV1{}));
  EXPECT_TRUE(db_->HasTable(ctx, p, "t`\"x"));
  // A wrongly quoted name would drop nothing or something else, and the count would stay at 1.
  db_->DropDB(p);
  EXPECT_EQ(StorageNamed(p), 0);
}

// Eight threads compete for at most four connections, so statements have to wait their turn and
// still all succeed.
TEST_P(SqlClient, ThreadsShareABoundedPool) {
  const auto ctx = Background();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each statement asks for its own number, for example 307 for thread 3 in round 7, so an
        // answer handed to the wrong thread is not counted.
        const auto rows = db_->DB().Query(ctx, "SELECT ?", {std::int64_t{t * 100 + i}});
        if (rows.Values.size() == 1 && rows.Values[0][0] == std::to_string(t * 100 + i)) ++ok;
      }
    });
  }
  // The threads hold references to ok and ctx, and the pool's figures are only settled once no
  // statement is running.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 160);
  const auto stats = db_->DB().ConnPool()->Stat();
  EXPECT_LE(stats.open, 4u);
  EXPECT_LE(stats.idle, 2u);

  // No idle connection kept: each is closed after its statement.
  gormdb::DBConfig none = Section(*server_);
  none.MaxIdleConns = 0;
  const auto closing = gormdb::NewDB(none);
  closing->DB().Query(ctx, "SELECT 1");
  EXPECT_EQ(closing->DB().ConnPool()->Stat().open, 0u);
}

TEST_P(SqlClient, ATransactionCommitsOnReturnAndRollsBackOnThrow) {
  const std::string p = Project("tx");
  const auto ctx = Background();
  db_->CreateDB(p);
  db_->CreateTable(ctx, p, "items", gormdb::ModelOf(ItemV1{}));
  const std::string insert = "INSERT INTO " + Table(p, "items") + " (id) VALUES (?)";
  // Statements must go through tx to belong to the transaction; db_->DB() would take another
  // connection from the pool.
  db_->DB().Transaction(ctx, [&](const gormdb::Handle& tx) {
    EXPECT_TRUE(tx.InTransaction());
    tx.Exec(ctx, insert, {"kept"});
  });
  // The callback's exception has to come out with its type intact, after the rollback.
  EXPECT_THROW(db_->DB().Transaction(ctx,
                                     [&](const gormdb::Handle& tx) {
                                       tx.Exec(ctx, insert, {"undone"});
                                       throw std::runtime_error("stop");
                                     }),
               std::runtime_error);
  const auto rows = db_->DB().Query(ctx, "SELECT id FROM " + Table(p, "items") + " ORDER BY id");
  ASSERT_EQ(rows.Values.size(), 1u);
  EXPECT_EQ(rows.Values[0][0], "kept");
}

// Covers a context that ends while the statement runs, before it starts, and while it waits for a
// connection.
TEST_P(SqlClient, AStatementEndsWithItsContext) {
  const std::string sleep = Dialect() == "mysql" ? "SELECT SLEEP(60)" : "SELECT pg_sleep(60)";
  auto [deadline, cancel_deadline] = Background().WithTimeout(std::chrono::milliseconds(200));
  try {
    db_->DB().Query(deadline, sleep);
    ADD_FAILURE() << "the statement outlived its deadline";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  auto [cancelled, cancel] = Background().WithCancel();
  cancel();
  try {
    db_->DB().Query(cancelled, "SELECT 1");
    ADD_FAILURE() << "a cancelled context ran a statement";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  // The pool goes on serving.
  EXPECT_EQ(db_->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  cancel_deadline();

  // Waiting for a connection ends with the context too.
  gormdb::DBConfig one = Section(*server_);
  one.MaxOpenConns = 1;
  const auto single = gormdb::NewDB(one);
  // The transaction holds the only connection until its callback returns, and the inner query asks
  // the client, not the handle. Without a deadline the two would wait for each other forever.
  single->DB().Transaction(Background(), [&](const gormdb::Handle&) {
    auto [waiting, cancel_waiting] = Background().WithTimeout(std::chrono::milliseconds(100));
    try {
      single->DB().Query(waiting, "SELECT 1");
      ADD_FAILURE() << "a second connection was lent";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "context deadline exceeded");
    }
    cancel_waiting();
  });
}

TEST_P(SqlClient, OpenFailuresStopStartUp) {
  gormdb::DBConfig wrong = Section(*server_);
  // Both sections are changed, so the same copy is wrong for whichever server the parameter
  // picked.
  wrong.Postgres.Password = wrong.MySQL.Password = "not-the-password";
  gormdb::DBConfig unreachable = Section(*server_);
  unreachable.Postgres.Port = unreachable.MySQL.Port = support::FreePort();
  for (const auto& c : {wrong, unreachable}) {
    try {
      gormdb::NewDB(c);
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // check.
      EXPECT_EQ(text.rfind("初始化数据库错误:", 0), 0u) << text;
      EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
    }
  }
}

// The value also becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SqlClient, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
