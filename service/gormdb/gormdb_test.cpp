/*
 * Checks, without a database server, how names are quoted per dialect, how column names are read
 * from record types, how connection strings are built and parsed, and how errors are classified.
 * On() supplies a gormdb over a null pool, which is enough because the methods called on it here
 * build text or inspect errors. Pg, My and Text build errors in the PostgreSQL, MySQL and
 * plain-text forms, and the error tests pass them through resError, the Check methods and
 * RefusalOf. The NewDB test alone touches the disk, in a temporary directory it removes.
 */
#include "service/gormdb/gormdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "service/errors/response_error.h"
#include "service/fmtx/fmtx.h"

namespace service::gormdb {
namespace {

using Error = errors::Error;

// A record whose field tags cover the awkward forms: extra entries around the column, an empty
// "column:" before the real one, a value with a second colon ("a:b") overridden by a later "note",
// and "-" for a field that is no column. The expected list is therefore id, count, note.
struct Row {
  std::string ID;
  std::int64_t Count = 0;
  std::string Note;
  std::string Skipped;
  std::string TableName() const { return "rows"; }
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Row, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(Row, Count, "type:int;column:;column:count"),
                           SQL_FIELD(Row, Note, "column:a:b;column:note;comment:x"),
                           SQL_FIELD(Row, Skipped, "-"));
  }
};

// The counterpart of Row: its tag has no "column:" entry and it has no TableName(), so it yields
// no columns and names no table.
struct Unnamed {
  bool On = false;
  static constexpr auto SqlFields() { return std::make_tuple(SQL_FIELD(Unnamed, On, "on")); }
};

// The null pool means nothing can be sent: Handle::Exec and Query throw "sql: database is closed"
// before any connection is asked for.
gormdb On(const std::string& dialect) { return gormdb(Handle(dialect, nullptr, {}), 1000, {}); }

TEST(Dialect, TableNamesAndQuoting) {
  // SQLite drops the prefix, while the other two join prefix and table with a dot. MySQL keeps the
  // dot even for an empty prefix, giving ".t".
  EXPECT_EQ(GetTableName("sqlite", "p", "t"), "t");
  EXPECT_EQ(GetTableName("mysql", "", "t"), ".t");
  EXPECT_EQ(GetTableName("postgres", "p", "t"), "p.t");

  struct Case {
    const char* dialect;
    const char* field;
    const char* quoted;
  };
  // A name already quoted correctly for its dialect passes unchanged; anything else is wrapped and
  // its inner quotes doubled. The name `a`b` starts and ends with a backtick but holds a lone one
  // inside, so it counts as unquoted and becomes ```a``b```. Backticks are ordinary characters to
  // PostgreSQL, and an unknown dialect gets the name back untouched.
  for (const Case& c : {Case{"mysql", "a", "`a`"}, Case{"mysql", "`a`", "`a`"}, Case{"mysql", "a`b", "`a``b`"},
                        Case{"mysql", "`a`b`", "```a``b```"}, Case{"mysql", "", "``"},
                        Case{"postgres", "`a`", "\"`a`\""}, Case{"postgres", "\"a\"\"b\"", "\"a\"\"b\""},
                        Case{"postgres", "a\"b", "\"a\"\"b\""}, Case{"sqlite", "x", "\"x\""},
                        Case{"other", "x`\"", "x`\""}}) {
    EXPECT_EQ(GetField(c.dialect, c.field), c.quoted) << c.dialect << " " << c.field;
  }
  // Names of storage are always quoted whole, even when they look quoted.
  EXPECT_EQ(TableRef("mysql", "`p`", "t"), "```p```.`t`");
  // TableRef quotes prefix and table separately, so the dot between them stays a separator and is
  // not part of a name.
  EXPECT_EQ(TableRef("postgres", "p\"x", "t"), "\"p\"\"x\".\"t\"");
  EXPECT_EQ(TableRef("sqlite", "p", "t"), "\"t\"");

  const auto now = std::chrono::system_clock::now();
  // A time value, or a pointer to one as in the next check, makes MySQL and SQLite compare the
  // column as formatted text. PostgreSQL takes the bare column, and a value that is no time, such
  // as 5, leaves it bare on MySQL too.
  EXPECT_EQ(On("mysql").GetFieldByValue("t", now), "DATE_FORMAT(`t`,'%Y-%m-%d %H:%i:%s')");
  EXPECT_EQ(On("sqlite").GetFieldByValue("t", &now), "strftime('%Y-%m-%d %H:%M:%S',\"t\")");
  EXPECT_EQ(On("postgres").GetFieldByValue("t", now), "\"t\"");
  EXPECT_EQ(On("mysql").GetFieldByValue("t", 5), "`t`");
}

TEST(Columns, DeclaredNamesInMemberOrder) {
  EXPECT_EQ(GetColumns(Row{}), (std::vector<std::string>{"id", "count", "note"}));
  const Row row;
  // A pointer to a record must give the same list as the record itself.
  EXPECT_EQ(GetColumns(&row), GetColumns(row));
  EXPECT_TRUE(GetColumns(Unnamed{}).empty());
  // A type without SqlFields is accepted and has no columns; it is not an error.
  EXPECT_TRUE(GetColumns(42).empty());
}

TEST(Columns, RecordTypeTest) {
  const Row row;
  EXPECT_NE(ModelOf(row).Type, nullptr);
  EXPECT_TRUE(ModelOf(row).NamesTable);
  EXPECT_EQ(ModelOf(row).Table, "rows");
  EXPECT_NE(ModelOf(&row).Type, nullptr);
  // The record type comes from the vector's element type, so an empty vector is enough. A vector
  // of pointers and a JSON object carry no record type and leave Type null, which filterProject
  // and filterSort take as the untyped case.
  EXPECT_NE(ModelOf(std::vector<Row>{}).Type, nullptr);
  const std::vector<Row> rows;
  EXPECT_NE(ModelOf(&rows).Type, nullptr);
  EXPECT_EQ(ModelOf(std::vector<const Row*>{&row}).Type, nullptr);
  EXPECT_EQ(ModelOf(json::Value::object()).Type, nullptr);
  EXPECT_FALSE(ModelOf(Unnamed{}).NamesTable);
}

TEST(Config, ConnectionStrings) {
  DBConfig c;
  c.MySQL = {"h", 3306, "u", "p:w@", "db", ""};
  // The question mark is written even when there are no parameters, and the password goes in
  // unescaped.
  EXPECT_EQ(c.MySQL.DSN(), "u:p:w@@tcp(h:3306)/db?");
  c.MySQL.Parameters = "charset=utf8mb4&parseTime=True";
  EXPECT_EQ(c.MySQL.DSN(), "u:p:w@@tcp(h:3306)/db?charset=utf8mb4&parseTime=True");
  c.Postgres = {"h", 5432, "u", "pw", "db", "disable", false};
  EXPECT_EQ(c.Postgres.DSN(), "host=h port=5432 user=u dbname=db password=pw sslmode=disable");
  c.Sqlite3.Path = "/x/y.db";
  EXPECT_EQ(c.Sqlite3.DSN(), "/x/y.db");

  // Reading the string back must recover a password that itself holds ":" and "@". In
  // "u:p:w@@tcp(h:3306)/db" the user ends at the first colon and the password at the last "@"
  // before the address, which leaves "p:w@".
  const MySQLSettings s = ParseMySQLDSN(c.MySQL.DSN());
  EXPECT_EQ(s.User, "u");
  EXPECT_EQ(s.Password, "p:w@");
  EXPECT_EQ(s.Addr, "h:3306");
  EXPECT_EQ(s.DBName, "db");
  // An assertion that stops the test, since the next line indexes the second parameter.
  ASSERT_EQ(s.Params.size(), 2u);
  EXPECT_EQ(s.Params[1], (std::pair<std::string, std::string>{"parseTime", "True"}));
  EXPECT_THROW(ParseMySQLDSN("no slash"), std::invalid_argument);
}

TEST(Config, PlaceholdersAreNumberedOutsideQuotes) {
  // Numbers count just the question marks that are replaced: the ones inside '?' and "c?" use up
  // no number, so the next real placeholder is $2.
  EXPECT_EQ(detail::NumberPlaceholders("a = ? AND b = '?' AND \"c?\" = ? OR d IN (?,?)"),
            "a = $1 AND b = '?' AND \"c?\" = $2 OR d IN ($3,$4)");
  // The doubled quote in 'it''s ?' must not leave the scanner outside the literal, or the question
  // mark in it would take $1.
  EXPECT_EQ(detail::NumberPlaceholders("x = 'it''s ?' AND y = ?"), "x = 'it''s ?' AND y = $1");
}

// The choices offered are the ones this build opens: sqlite3 is not among them.
TEST(NewDB, TypesItDoesNotOpen) {
  // Type names are matched by exact case, so "MySQL" and "Postgres" are refused just as the empty
  // string is.
  for (const char* type : {"", "MySQL", "Postgres", "oracle"}) {
    DBConfig c;
    c.DBType = type;
    try {
      NewDB(c);
      ADD_FAILURE() << type << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), service::fmtx::Sprintf("未知数据库类型 %q (mysql or postgres)", std::string(type)));
    }
  }
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vesprin-sqlite-" + std::to_string(::getpid()));
  DBConfig c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = (dir / "a" / "b.db").string();
  try {
    NewDB(c);
    ADD_FAILURE() << "sqlite3 opened";
  } catch (const std::exception& e) {
    // A search with rfind from position 0 can match at the start alone, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("初始化数据库错误:", 0), 0u) << e.what();
    EXPECT_NE(errors::Unwrap(e), nullptr);
  }
  // The parent directory of the database file is created before the open fails, so it is there
  // even after the exception.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  std::filesystem::remove_all(dir);
}

Error Pg(const char* code) { return std::make_shared<const PostgresError>("ERROR", "m", code); }
// The default SQLSTATE is shared by calls with different numbers. In the mapping test 1054 carries
// 42S02 as well and still maps to the missing column, so there the number decides.
Error My(unsigned number, const char* state = "42S02") {
  return std::make_shared<const MySQLError>(number, state, "m");
}
Error Text(const char* text) { return errors::New(text); }

// Zero stands for an error with no response error in it, so a failed mapping shows as a wrong code
// and not as a null dereference.
int CodeOf(const Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r != nullptr ? r->Code : 0;
}

TEST(Errors, MappedByTheErrorsOwnKind) {
  struct Case {
    Error err;
    const char* dialect;
    int code;
  };
  const gormdb pg = On("postgres");
  EXPECT_EQ(pg.resError(nullptr), nullptr);
  // Typed server errors map by their own code whatever the handle's dialect is: 3F000 on a mysql
  // handle still gives 100030009. Bare texts depend on the dialect, so "no such table: x" gives
  // 100030008 on sqlite but the general 100030001 on mysql.
  for (const Case& c : {Case{Pg("42P01"), "postgres", 100030008}, Case{Pg("42703"), "postgres", 100030007},
                        Case{Pg("3F000"), "mysql", 100030009}, Case{Pg("0A000"), "postgres", 100030001},
                        Case{Pg("42P01"), "sqlite", 100030008}, Case{My(1146), "postgres", 100030008},
                        Case{My(1054), "mysql", 100030007}, Case{My(1049), "mysql", 100030009},
                        Case{My(1062), "mysql", 100030001}, Case{Text("no such table: x"), "sqlite", 100030008},
                        Case{Text("has no column named y"), "sqlite", 100030007},
                        Case{Text("no such table: x"), "mysql", 100030001}}) {
    const Error mapped = On(c.dialect).resError(c.err);
    EXPECT_EQ(CodeOf(mapped), c.code) << c.err->what() << " on " << c.dialect;
    const auto* r = errors::UnWrapResponse(mapped);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Message, "");
    // The response's Message stays empty, yet what() still returns the server's own text, so the
    // cause is not lost to logs.
    EXPECT_STREQ(mapped->what(), c.err->what());
  }
  // A PostgreSQL text never passes the SQLite texts.
  EXPECT_EQ(CodeOf(On("sqlite").resError(Pg("XX000"))), 100030001);
}

TEST(Errors, TestsByDialect) {
  const gormdb pg = On("postgres"), my = On("mysql"), lite = On("sqlite");
  // A mapped error is recognised by the postgres and mysql handles alike, but not by the sqlite
  // one.
  const Error mapped_table = pg.resError(Pg("42P01"));
  EXPECT_TRUE(pg.CheckTableErr(*mapped_table));
  EXPECT_TRUE(my.CheckTableErr(*mapped_table));
  EXPECT_FALSE(lite.CheckTableErr(*mapped_table));
  // An error that has been flattened to text is still recognised by its "SQLSTATE 42P01" or "Error
  // 1146" part.
  EXPECT_TRUE(pg.CheckTableErr(*Text("wrapped: ERROR: x (SQLSTATE 42P01)")));
  EXPECT_TRUE(my.CheckTableErr(*Text("wrapped: Error 1146 (42S02): x")));
  EXPECT_TRUE(pg.CheckDBErr("p", *Pg("3F000")));
  EXPECT_FALSE(pg.CheckDBErr("p", *My(1049)));
  EXPECT_TRUE(my.CheckDBErr("p", *my.resError(My(1049))));
  EXPECT_FALSE(lite.CheckDBErr("p", *Text("Error 1049")));
  EXPECT_TRUE(my.CheckColumnErr(*My(1054)));
  EXPECT_TRUE(lite.CheckColumnErr(*Text("no such column: c")));
  EXPECT_TRUE(pg.CheckCacheErr(*Pg("0A000")));
  EXPECT_TRUE(pg.CheckCacheErr(*pg.resError(Pg("0A000"))));
  EXPECT_FALSE(my.CheckCacheErr(*Pg("0A000")));
  EXPECT_FALSE(lite.CheckCacheErr(*Text("SQLSTATE 0A000")));

  EXPECT_EQ(pg.CheckErr("p", nullptr), nullptr);
  // CheckErr turns a recognised failure into a sentinel that errors::Is can find. Null stays null,
  // and an unrecognised error comes back as the same pointer, as the last check shows with 1062.
  EXPECT_TRUE(errors::Is(pg.CheckErr("p", Pg("3F000")), ErrDBNotExist));
  EXPECT_TRUE(errors::Is(pg.CheckErr("p", Pg("42P01")), ErrTableNotExist));
  EXPECT_TRUE(errors::Is(my.CheckErr("p", My(1054)), ErrUnknownColumn));
  EXPECT_TRUE(errors::Is(pg.CheckErr("p", Pg("0A000")), ErrCachePlan));
  const Error other = My(1062);
  EXPECT_EQ(my.CheckErr("p", other), other);
}

// What each server says when it refuses a write, by whom it concerns: the
// record (dropped) or the server's state (held and tried again).
TEST(Errors, RefusalsByWhomTheyConcern) {
  struct Case {
    Error err;
    Refusal want;
  };
  const gormdb pg = On("postgres");
  const gormdb my = On("mysql");
  // The codes sit close together on purpose: 40001 is the server's while 40002 is the record's, so
  // the class 40 alone does not decide. HY000 is MySQL's general state, so those rows depend on
  // the number, while the 9999 rows depend on the state.
  const std::vector<Case> cases = {
      // The record's own: classes 22 and 23, a missing table or column,
      // anything the server does not blame on its own state.
      {Pg("22001"), Refusal::Record},  // value too long
      {Pg("22P02"), Refusal::Record},  // invalid text representation
      {Pg("22003"), Refusal::Record},  // numeric out of range
      {Pg("23505"), Refusal::Record},  // unique violation
      {Pg("23502"), Refusal::Record},  // not null
      {Pg("40002"), Refusal::Record},  // a deferred constraint at COMMIT
      {Pg("42P01"), Refusal::Record},
      {Pg("42703"), Refusal::Record},
      {Pg("XX000"), Refusal::Record},
      {My(1062, "23000"), Refusal::Record},  // duplicate
      {My(1048, "23000"), Refusal::Record},  // null
      {My(1406, "22001"), Refusal::Record},  // too long
      {My(1264, "22003"), Refusal::Record},  // out of range
      {My(1366, "22007"), Refusal::Record},  // incorrect value
      {My(1452, "23000"), Refusal::Record},  // foreign key
      {My(4025, "23000"), Refusal::Record},  // check constraint
      {My(1146, "42S02"), Refusal::Record},
      {My(1054, "42S22"), Refusal::Record},
      // The server's: read-only, shutting down, space, connections, a
      // deadlock or serialization failure, a cancel.
      {Pg("25006"), Refusal::Server},  // read-only transaction (a standby)
      {Pg("40001"), Refusal::Server},
      {Pg("40P01"), Refusal::Server},
      {Pg("57014"), Refusal::Server},  // query canceled
      {Pg("57P01"), Refusal::Server},  // admin shutdown
      {Pg("57P03"), Refusal::Server},  // cannot connect now
      {Pg("53100"), Refusal::Server},  // disk full
      {Pg("53300"), Refusal::Server},  // too many connections
      {Pg("08006"), Refusal::Server},
      {Pg("28P01"), Refusal::Server},
      {Pg("55P03"), Refusal::Server},  // lock not available
      {Pg("58030"), Refusal::Server},  // I/O error
      {My(1290, "HY000"), Refusal::Server},  // --read-only
      {My(1792, "25006"), Refusal::Server},
      {My(1836, "HY000"), Refusal::Server},
      {My(1053, "08S01"), Refusal::Server},
      {My(1021, "HY000"), Refusal::Server},  // disk full
      {My(1114, "HY000"), Refusal::Server},  // table full
      {My(1040, "08004"), Refusal::Server},
      {My(1203, "42000"), Refusal::Server},
      {My(1213, "40001"), Refusal::Server},
      {My(1205, "HY000"), Refusal::Server},
      {My(1317, "70100"), Refusal::Server},
      {My(1927, "70100"), Refusal::Server},
      {My(1969, "70100"), Refusal::Server},
      {My(9999, "40001"), Refusal::Server},  // by its SQLSTATE alone
      {My(9999, "08S01"), Refusal::Server},
      // No refusal at all: the server never answered.
      {Text("failed to connect to postgres: connection refused"), Refusal::None},
      {std::make_shared<const ConnectionLost>("lost"), Refusal::None},
      {std::make_shared<const OutcomeUnknown>("context deadline exceeded"), Refusal::None},
  };
  // Handle::Log relies on this split: a Record refusal is logged for its statement, while Server
  // and None set the outage state.
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(*c.err), c.want) << c.err->what();
    // As the data operations throw it: mapped, the server error as cause.
    EXPECT_EQ(RefusalOf(*pg.resError(c.err)), c.want) << "mapped: " << c.err->what();
    // The mysql mapping gets the PostgreSQL errors too, since the verdict must follow the cause
    // and not the handle that mapped it.
    EXPECT_EQ(RefusalOf(*my.resError(c.err)), c.want) << "mapped: " << c.err->what();
  }
}

}  // namespace
}  // namespace service::gormdb
