/*
 * Opens a MySQL or PostgreSQL database from its settings, quotes names for the dialect in use and
 * turns server errors into business codes. NewDB builds the connection string and passes it to
 * New, which wraps the dialling in a function, hands that to a pool, tries one connection and a
 * ping, and returns the handle that the client then owns. A failed statement is mapped by resError
 * to a coded error; the Check methods recognise the raw error as well as the mapped one, so they
 * work on either side of that mapping. RefusalOf sorts errors another way, by whether the server's
 * state or the record caused them.
 */
#include "service/gormdb/gormdb.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <filesystem>
#include <system_error>

#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"

namespace service::gormdb {

namespace {

// The base bodies below throw this text, so an operation that a derived client does not override
// fails when it is called, not when it is built.
constexpr const char* kNoDatabase = "sql: client has no database";

// Dialect names are compared exactly, in lower case. Zero means no quoting rule is known, and each
// caller has to test for it before using the character.
char QuoteChar(std::string_view dialect) {
  if (dialect == "mysql") return '`';
  if (dialect == "postgres" || dialect == "sqlite") return '"';
  return 0;
}

// Doubling an embedded quote keeps it from ending the identifier early: with q as the double
// quote, a"b becomes "a""b". The reserved size covers a name without quotes; each doubled one adds
// a byte beyond it.
std::string Enclosed(char q, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

// True when the whole text is one enclosed identifier. Matching ends are not enough: "a"."b"
// starts and ends with a quote, but its inner part a"."b holds a quote followed by a dot, so the
// answer is false. The size test keeps a lone quote character from counting as both ends.
bool AlreadyQuoted(char q, std::string_view field) {
  if (field.size() < 2 || field.front() != q || field.back() != q) return false;
  std::string_view inner = field.substr(1, field.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != q) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != q) return false;
    // Steps over the second quote of a pair, which would otherwise be read as the start of a new
    // one.
    ++i;
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and char may be signed, so a byte
  // above 127 has to pass through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::exception& e, std::string_view part) {
  return std::string_view(e.what()).find(part) != std::string_view::npos;
}

const PostgresError* PgErr(const std::exception& e) { return errors::As<PostgresError>(e); }
const MySQLError* MyErr(const std::exception& e) { return errors::As<MySQLError>(e); }
// Zero stands for an error without a response code. It cannot match by accident, since the
// business codes it is compared with are all non-zero.
int ResponseCode(const std::exception& e) {
  const errors::ResponseError* r = errors::UnWrapResponse(e);
  return r != nullptr ? r->Code : 0;
}

}  // namespace

// --- the base client, with no database behind it ---------------------------

errors::Error SimpleClient::CheckErr(const std::string&, const errors::Error& err) const { return err; }
void SimpleClient::CreateDB(const std::string&) { throw std::runtime_error(kNoDatabase); }
void SimpleClient::CreateTable(const context::Context&, const std::string&, const std::string&, const Model&) {
  throw std::runtime_error(kNoDatabase);
}
void SimpleClient::DropColumn(const std::string&, const std::string&, const std::string&) {
  throw std::runtime_error(kNoDatabase);
}
void SimpleClient::DropDB(const std::string&) { throw std::runtime_error(kNoDatabase); }
void SimpleClient::DropTable(const std::string&, const std::string&) { throw std::runtime_error(kNoDatabase); }
std::vector<ColumnType> SimpleClient::GetColumnTypes(const std::string&, const std::string&) {
  throw std::runtime_error(kNoDatabase);
}
std::string SimpleClient::GetField(std::string_view) const { throw std::runtime_error(kNoDatabase); }
void SimpleClient::UpdateTable(const context::Context&, const std::string&, const std::string&, const Model&) {
  throw std::runtime_error(kNoDatabase);
}

std::int64_t SimpleClient::Create(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}
void SimpleClient::DeleteByID(const context::Context&, const std::string&, const std::string&, const json::Value&) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::DeleteFilter(const context::Context&, const std::string&, const std::string&,
                                        QueryOption) {
  throw std::runtime_error(kNoDatabase);
}
void SimpleClient::Find(const context::Context&, const std::string&, const std::string&, const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::FindCount(const context::Context&, const std::string&, const std::string&, QueryOption) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::FindMany(const context::Context&, const std::string&, const std::string&, QueryOption,
                                    Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::Replace(const context::Context&, const std::string&, const std::string&,
                                   const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::ReplaceMany(const context::Context&, const std::string&, const std::string&, QueryOption,
                                       Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::ReplaceOne(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::Update(const context::Context&, const std::string&, const std::string&,
                                  const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::UpdateMany(const context::Context&, const std::string&, const std::string&, QueryOption,
                                      Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t SimpleClient::UpdateOne(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}

std::int64_t Client::Count(const context::Context&, const std::string&, const std::string&, QueryOption,
                           const Model&) {
  throw std::runtime_error(kNoDatabase);
}
void Client::FindByID(const context::Context&, const std::string&, const std::string&, const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::FindFilter(const context::Context&, const std::string&, const std::string&, QueryOption, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::FindFilterTable(const context::Context&, const std::string&, const std::string&, QueryOption,
                                     Data, const ColumnTypes&) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::ReplaceByID(const context::Context&, const std::string&, const std::string&,
                                 const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::ReplaceFilter(const context::Context&, const std::string&, const std::string&, QueryOption,
                                   Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::ReplaceModel(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::Save(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}
void Client::Transaction(const context::Context&, const std::function<void(SimpleClient&)>&) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::UpdateByID(const context::Context&, const std::string&, const std::string&,
                                const json::Value&, Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::UpdateFilter(const context::Context&, const std::string&, const std::string&, QueryOption,
                                  Data) {
  throw std::runtime_error(kNoDatabase);
}
std::int64_t Client::UpdateModel(const context::Context&, const std::string&, const std::string&, Data) {
  throw std::runtime_error(kNoDatabase);
}

// --- dialect rules ------------------------------------------------------------

std::string GetTableName(std::string_view dialect, std::string_view projectID, std::string_view table) {
  // SQLite has no project level here, so the project ID is dropped. Elsewhere the result is plain
  // p.t without quotes; TableRef gives the quoted form for SQL.
  if (dialect == "sqlite") return std::string(table);
  return std::string(projectID) + "." + std::string(table);
}

// Applying this twice gives the same result as once: name becomes "name" on PostgreSQL, and "name"
// comes back unchanged. A dot gets no special treatment, so a.b turns into the single identifier
// "a.b", not a table and a column.
std::string GetField(std::string_view dialect, std::string_view field) {
  const char q = QuoteChar(dialect);
  if (q == 0) return std::string(field);
  if (AlreadyQuoted(q, field)) return std::string(field);
  return Enclosed(q, field);
}

// Time columns are read as text to the second, which cuts off fractions. The two patterns differ
// on purpose: minutes are %i in MySQL, where %M is the month name, and %M in SQLite. PostgreSQL
// gets the bare quoted column.
std::string GetFieldByValue(std::string_view dialect, std::string_view field, bool is_time) {
  std::string quoted = GetField(dialect, field);
  if (!is_time) return quoted;
  if (dialect == "mysql") return "DATE_FORMAT(" + quoted + ",'%Y-%m-%d %H:%i:%s')";
  if (dialect == "sqlite") return "strftime('%Y-%m-%d %H:%M:%S'," + quoted + ")";
  return quoted;
}

// Input that already has quotes is quoted again, so "a" becomes """a""". A name from outside
// therefore cannot pass itself off as ready-made SQL. An unknown dialect falls back to the double
// quote of standard SQL, where GetField would leave the name bare.
std::string QuoteIdentifier(std::string_view dialect, std::string_view name) {
  const char q = QuoteChar(dialect);
  return Enclosed(q != 0 ? q : '"', name);
}

std::string TableRef(std::string_view dialect, std::string_view projectID, std::string_view table) {
  if (dialect == "sqlite") return QuoteIdentifier(dialect, table);
  // The dot has to stay outside the quotes: enclosing p.t in one go would name a single table
  // called p.t.
  return QuoteIdentifier(dialect, projectID) + "." + QuoteIdentifier(dialect, table);
}

// --- opening ------------------------------------------------------------------

Handle New(const Config& c) {
  // Case does not matter here, unlike in NewDB. A type other than the two servers ends in the
  // sqlite branch, whose dial throws.
  const std::string type = Lower(c.DBType);
  std::string dialect;
  Pool::Dial dial;
  if (type == "mysql") {
    dialect = "mysql";
    // A string that does not parse fails at the open, as the open reports it.
    std::shared_ptr<const MySQLSettings> settings;
    // Keeps the reason as text, because the exception object is gone by the time the pool first
    // dials.
    std::string parse_error;
    try {
      settings = std::make_shared<const MySQLSettings>(ParseMySQLDSN(c.DSN));
    } catch (const std::invalid_argument& e) {
      parse_error = e.what();
    }
    // The pool calls this long after New has returned, so the settings are held by a shared
    // pointer and the text by copy. Null settings mean the string did not parse; the first Get
    // below then throws that text, and it gets the same prefix as other open failures.
    dial = [settings, parse_error](const context::Context& ctx) -> std::unique_ptr<Conn> {
      if (!settings) throw std::runtime_error(parse_error);
      return DialMySQL(*settings, ctx);
    };
  } else if (type == "postgres") {
    dialect = "postgres";
    // The string is copied into the closure, since c is a reference that may be gone when the pool
    // opens a later connection.
    dial = [dsn = c.DSN](const context::Context& ctx) { return DialPostgres(dsn, ctx); };
  } else {
    dialect = "sqlite";
    dial = [](const context::Context&) -> std::unique_ptr<Conn> {
      throw std::runtime_error("sqlite3: this build has no SQLite support");
    };
  }
  // Level 0, the default of Config, is taken as 3; other values pass through as they are.
  StatementLog log{c.LogLevel == 0 ? 3 : c.LogLevel, c.Debug, c.Server};
  auto pool = std::make_shared<Pool>(std::move(dial));
  Handle db(dialect, pool, log);
  // Open: one connection, kept idle for the ping.
  try {
    // The lease ends with this block, which gives the connection back before Ping needs one. The
    // background context sets no deadline, so the dial timeout is what bounds the wait.
    Pool::Lease first = pool->Get(context::Background());
  } catch (const std::exception&) {
    pool->Close();
    // CurrentError works because this is still inside the handler of the failed open. The %w verb
    // keeps that error as the cause, so callers can still find the server's own error behind the
    // prefix.
    errors::Throw(errors::Errorf("初始化数据库错误:%w", errors::CurrentError()));
  }
  try {
    db.Ping(context::Background());
  } catch (const std::exception&) {
    pool->Close();
    // A separate prefix tells a database that accepted the connection but failed the ping from one
    // that could not be opened.
    errors::Throw(errors::Errorf("数据库ping错误:%w", errors::CurrentError()));
  }
  pool->SetMaxIdleConns(static_cast<int>(c.MaxIdleConns));
  pool->SetMaxOpenConns(static_cast<int>(c.MaxOpenConns));
  // MaxLifetime is counted in seconds.
  pool->SetConnMaxLifetime(std::chrono::seconds(c.MaxLifetime));
  return db;
}

// The type must match exactly, so "MySQL" is refused here although New would accept it. The server
// text is for log lines and plays no part in connecting. For "sqlite3" the folder is prepared, and
// New then throws from its dial.
std::unique_ptr<gormdb> NewDB(const DBConfig& cfg) {
  std::string dsn;
  std::string server;
  if (cfg.DBType == "mysql") {
    dsn = cfg.MySQL.DSN();
    server = fmtx::Sprintf("%s:%d", cfg.MySQL.Host, cfg.MySQL.Port);
  } else if (cfg.DBType == "postgres") {
    dsn = cfg.Postgres.DSN();
    server = fmtx::Sprintf("%s:%d", cfg.Postgres.Host, cfg.Postgres.Port);
  } else if (cfg.DBType == "sqlite3") {
    dsn = cfg.Sqlite3.DSN();
    const std::filesystem::path dir = std::filesystem::path(dsn).parent_path();
    // A bare file name such as app.db has an empty parent path and needs no folder; data/app.db
    // gives data.
    if (!dir.empty()) {
      std::error_code ec;  // a failure shows at the open
      std::filesystem::create_directories(dir, ec);
    }
  } else {
    // sqlite3 is known, but this build cannot open it: not offered.
    throw std::runtime_error(fmtx::Sprintf("未知数据库类型 %q (mysql or postgres)", cfg.DBType));
  }
  // The values are matched to the fields of Config by position. Several neighbours have the same
  // integer type, so a changed field order would still compile and swap the limits silently.
  Config c{cfg.Debug, cfg.LogLevel, cfg.DBType, dsn, cfg.MaxLifetime, cfg.MaxOpenConns, cfg.MaxIdleConns,
           cfg.TablePrefix, server};
  Handle db = New(c);
  // A missing, zero or negative maximum length becomes 1000.
  return std::make_unique<gormdb>(std::move(db), cfg.QueryMaxLength > 0 ? cfg.QueryMaxLength : 1000, cfg);
}

gormdb::gormdb(Handle db, std::int64_t queryMaxLength, DBConfig cfg)
    : db_(std::move(db)), queryMaxLength_(queryMaxLength), cfg_(std::move(cfg)) {}

gormdb::~gormdb() {
  // A client on a transaction handle shares the pool with the client that began the transaction,
  // so closing it here would take the pool away from that client. Otherwise the pool is closed at
  // once, even if copies of the handle remain.
  if (const auto& pool = db_.ConnPool(); pool && !db_.InTransaction()) {
    try {
      pool->Close();
    } catch (const std::exception&) {
      // A failed close is logged and goes no further, because an exception leaving a destructor
      // ends the program.
      logger::WithContext(logger::NewErrorContext(context::Background(), errors::CurrentError()))
          .Errorf("%s", "关闭orm数据库连接错误");
    }
  }
}

std::string gormdb::GetTableName(std::string_view projectID, std::string_view table) const {
  // The full path from the global namespace is needed: inside the class the member hides the free
  // function of the same name, and a plain gormdb:: would mean the class, not the namespace.
  return ::service::gormdb::GetTableName(db_.Dialector(), projectID, table);
}

std::string gormdb::GetField(std::string_view field) const {
  return ::service::gormdb::GetField(db_.Dialector(), field);
}

// --- error mapping --------------------------------------------------------------

errors::Error gormdb::resError(const errors::Error& err) const {
  // Starts from the general kCodeSQL and narrows it for a missing table, column or database: MySQL
  // 1146 gives 100030008, while a duplicate key stays 100030001. The casts look at the error
  // object itself and not at its causes, so a server error wrapped in another type keeps the
  // general code.
  if (!err) return nullptr;
  int code = kCodeSQL;
  if (auto* pg = dynamic_cast<const PostgresError*>(err.get())) {
    if (pg->Code == "42P01") code = kCodeTableNotExist;
    else if (pg->Code == "42703") code = kCodeColumnNotExist;
    else if (pg->Code == "3F000") code = kCodeDBNotExist;
  } else if (auto* my = dynamic_cast<const MySQLError*>(err.get())) {
    if (my->Number == 1049) code = kCodeDBNotExist;
    else if (my->Number == 1054) code = kCodeColumnNotExist;
    else if (my->Number == 1146) code = kCodeTableNotExist;
  } else if (db_.Dialector() == "sqlite") {
    // There is no SQLite error type to cast to, so its message text decides.
    if (Contains(*err, "no such table:")) code = kCodeTableNotExist;
    else if (Contains(*err, "no such column:") || Contains(*err, "has no column named")) code = kCodeColumnNotExist;
  }
  return std::make_shared<const errors::ResponseError>(errors::Wrap400Err(err, code));
}

namespace {

// What says that one kind of object is missing: the business code of a
// mapped error, the server's own code, and their texts for errors wrapped
// once more.
struct Missing {
  int code;
  const char* sqlstate;
  unsigned number;
};

// Looks for the evidence in three steps: the business code of an error that resError has mapped,
// then the server's own code, then the code inside the message. The last step finds "SQLSTATE
// 42P01" or "Error 1146", which PostgresError and MySQLError write into their texts, when a
// wrapper has kept just the text. Dialects other than these two get false, even if the business
// code matches.
bool Says(std::string_view dialect, const std::exception& err, const Missing& m) {
  if (ResponseCode(err) == m.code) return dialect == "postgres" || dialect == "mysql";
  if (dialect == "postgres") {
    const PostgresError* pg = PgErr(err);
    return (pg != nullptr && pg->Code == m.sqlstate) || Contains(err, std::string("SQLSTATE ") + m.sqlstate);
  }
  if (dialect == "mysql") {
    const MySQLError* my = MyErr(err);
    return (my != nullptr && my->Number == m.number) || Contains(err, "Error " + std::to_string(m.number));
  }
  return false;
}

}  // namespace

bool gormdb::CheckDBErr(const std::string&, const std::exception& err) const {
  // On SQLite this is false, as Says does not answer for that dialect. The database name is not
  // used.
  return Says(db_.Dialector(), err, Missing{kCodeDBNotExist, "3F000", 1049});
}

bool gormdb::CheckTableErr(const std::exception& err) const {
  // SQLite has to be answered before Says, which would return false for it.
  if (db_.Dialector() == "sqlite") return Contains(err, "no such table:");
  return Says(db_.Dialector(), err, Missing{kCodeTableNotExist, "42P01", 1146});
}

bool gormdb::CheckColumnErr(const std::exception& err) const {
  if (db_.Dialector() == "sqlite") return Contains(err, "no such column:") || Contains(err, "has no column named");
  return Says(db_.Dialector(), err, Missing{kCodeColumnNotExist, "42703", 1054});
}

bool gormdb::CheckCacheErr(const std::exception& err) const {
  // PostgreSQL raises 0A000 when a prepared statement's cached plan would now return other column
  // types, as after a column was added. The other dialects have no such case here.
  if (db_.Dialector() != "postgres") return false;
  const PostgresError* pg = PgErr(err);
  return (pg != nullptr && pg->Code == "0A000") || Contains(err, "SQLSTATE 0A000");
}

namespace {

bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// SQLSTATEs of the server's state: connection (08), authorization (28),
// transaction rollback (40, but 40002, a deferred constraint), resources
// (53), operator intervention (57), system (58), snapshot too old (72).
bool ServerState(std::string_view state) {
  // A SQLSTATE has five characters. An empty or odd one counts as not about the server's state,
  // and the check also makes the two-character class below well defined.
  if (state.size() != 5) return false;
  const std::string_view cls = state.substr(0, 2);
  // 40001 (serialization failure) and 40P01 (deadlock) give true and 40002 gives false.
  if (cls == "40") return state != "40002";
  // Whole classes are matched first, then single states whose class is otherwise about the
  // statement: 25006 is a read-only transaction and 55P03 a lock that was not available. A unique
  // violation, 23505, matches neither list.
  return OneOf(cls, {"08", "28", "53", "57", "58", "72"}) ||
         OneOf(state, {"25006", "25P03", "25P04", "55006", "55P03"});
}

// MySQL's and MariaDB's numbers of the same kinds, whose SQLSTATE is mostly
// the general HY000.
bool ServerNumber(unsigned n) {
  switch (n) {
    case 1021:  // disk full
    case 1030:  // the storage engine's own error (ENOSPC among them)
    case 1037:  // out of memory
    case 1038:  // out of sort memory
    case 1040:  // too many connections
    case 1041:  // out of resources
    case 1043:  // bad handshake
    case 1045:  // access denied at log-in
    case 1053:  // shutting down
    case 1114:  // the table is full (no space)
    case 1129:  // host blocked
    case 1135:  // cannot create a thread
    case 1152:  // connection aborted
    case 1158:
    case 1159:
    case 1160:
    case 1161:  // network read or write
    case 1180:  // error during COMMIT
    case 1181:  // error during ROLLBACK
    case 1184:  // new connection aborted
    case 1203:  // too many connections of the user
    case 1205:  // lock wait timeout
    case 1206:  // lock table full
    case 1213:  // deadlock
    case 1223:  // a global read lock
    case 1226:  // a user's resource limit
    case 1290:  // --read-only and the like
    case 1317:  // interrupted
    case 1614:  // XA rollback: deadlock
    case 1615:  // statement needs re-preparing
    case 1637:  // too many concurrent transactions
    case 1792:  // read-only transaction
    case 1836:  // read-only mode
    case 1927:  // connection killed
    case 1969:  // max_statement_time
    case 3024:  // max_execution_time
      return true;
    // Unlisted numbers count as the record's fault unless the SQLSTATE says otherwise; a duplicate
    // entry, 1062, ends up there.
    default:
      return false;
  }
}

}  // namespace

// Server means the refusal came from the server's condition, Record that it came from the
// statement or its data. None is for an error that carries no server report, such as
// ConnectionLost, where it is unknown whether the statement ran.
Refusal RefusalOf(const std::exception& e) {
  if (const PostgresError* pg = PgErr(e)) return ServerState(pg->Code) ? Refusal::Server : Refusal::Record;
  if (const MySQLError* my = MyErr(e)) {
    // Number and state are both consulted, since either may be the telling one: 1205 is caught by
    // its number, while an unlisted number with state 08S01 is caught by its class 08.
    return ServerNumber(my->Number) || (my->SQLState.size() == 5 && ServerState(my->SQLState)) ? Refusal::Server
                                                                                            : Refusal::Record;
  }
  return Refusal::None;
}

// The first match wins, in the order database, table, column, cached plan. A match returns a new
// error with just the declared text and without err as its cause, so a caller that needs the
// server's message must keep err. An unrecognised error comes back as the same object.
errors::Error gormdb::CheckErr(const std::string& dbName, const errors::Error& err) const {
  if (!err) return nullptr;
  if (CheckDBErr(dbName, *err)) return std::make_shared<const std::runtime_error>(ErrDBNotExist);
  if (CheckTableErr(*err)) return std::make_shared<const std::runtime_error>(ErrTableNotExist);
  if (CheckColumnErr(*err)) return std::make_shared<const std::runtime_error>(ErrUnknownColumn);
  if (CheckCacheErr(*err)) return std::make_shared<const std::runtime_error>(ErrCachePlan);
  return err;
}

// Has to be called from within a catch block, because it maps the exception being handled there.
// It is declared as never returning, so callers need no return statement after it.
void gormdb::ThrowMapped() const { errors::Throw(resError(errors::CurrentError())); }

}  // namespace service::gormdb
