// Schema operations: per-project databases and schemas, and the migration
// that creates a table from a record type's column declarations or adds the
// columns it lacks. Every name enters SQL as a quoted identifier; every value
// a statement compares is bound.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "service/gormdb/gormdb.h"

namespace service::gormdb {

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char is needed: std::toupper is undefined for a negative char, which a
  // byte of UTF-8 text can be. Only single bytes are changed, so keys compare reliably when they
  // are ASCII.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Cuts s at sep; a backslash right before sep keeps that separator as text and is itself dropped,
// so "a\;b;c" cut at ';' gives "a;b" and "c". A backslash before any other character stays. Empty
// parts are kept and the last part is pushed after the loop, so the result has at least one
// element even for empty input; AddIndex reads parts[0] relying on that.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::string part;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == sep) {
      part += sep;
      ++i;
    } else if (s[i] == sep) {
      out.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // gathered.
      part.clear();
    } else {
      part += s[i];
    }
  }
  out.push_back(std::move(part));
  return out;
}

// The settings of a declaration: upper-case keys; "KEY:a:b" keeps "a:b";
// a key alone has itself as value.
std::map<std::string, std::string> Settings(std::string_view declaration) {
  // "column:name;primaryKey" gives COLUMN = "name" and PRIMARYKEY = "PRIMARYKEY". Keys are trimmed
  // but values are not, so callers trim where spaces matter. A key given twice keeps its last
  // value.
  std::map<std::string, std::string> out;
  for (const std::string& part : Split(declaration, ';')) {
    if (Trim(part).empty()) continue;
    const auto colon = part.find(':');
    // Only the first colon separates key from value. Without a colon, find gives npos and substr
    // takes the whole part as the key.
    std::string key = Upper(Trim(part.substr(0, colon)));
    std::string value = colon == std::string::npos ? key : part.substr(colon + 1);
    out[key] = value;
  }
  return out;
}

// Writes text as a quoted literal, for column comments, which stand in DDL where no value can be
// bound. A quote is doubled, so it's becomes 'it''s'.
std::string SqlString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct IndexColumn {
  std::string column;
  std::string sort;  // "ASC", "DESC" or empty
};

// An index gathered over the fields of one type; the order of columns is the order of the fields
// and becomes the key order in SQL.
struct Index {
  std::string name;
  bool unique = false;
  std::vector<IndexColumn> columns;
};

struct Col {
  std::string name;
  std::string type;  // column type
  bool primary = false;
  bool auto_increment = false;
  bool not_null = false;
  bool unique = false;
  // SQL text placed after DEFAULT as it stands; empty means no DEFAULT clause.
  std::string default_value;
  std::string comment;
};

// What a record type asks of its table, worked out by PlanOf without touching the server. Migrate
// compares it with what the server has.
struct Plan {
  std::vector<Col> columns;
  std::vector<Index> indexes;
};

// The general kinds a TYPE setting may name instead of a database type. The names must match the
// keys of kKinds in TypeOf, whose at() throws for one that is missing there. The comparison is
// case-sensitive.
bool IsDataType(const std::string& t) {
  static const std::set<std::string> kinds{"bool", "int", "uint", "float", "string", "time", "bytes"};
  return kinds.count(t) > 0;
}

// Picks the column type in three steps: a declared database type wins outright, a declared general
// kind replaces the field's own kind, and SIZE or the field's bits then choose the width.
std::string TypeOf(const std::string& dialect, const FieldSchema& field, const std::map<std::string, std::string>& s,
                   bool primary, bool indexed, bool auto_increment) {
  Kind kind = field.Type;
  if (auto t = s.find("TYPE"); t != s.end()) {
    const std::string declared = Trim(t->second);
    // A type such as "decimal(10,2)" goes into the SQL as declared. SIZE and auto_increment are
    // not looked at on this path, so such a declaration has to spell out everything the column
    // needs.
    if (!IsDataType(declared)) return declared;
    static const std::map<std::string, Kind> kKinds{{"bool", Kind::Bool},     {"int", Kind::Int},
                                                    {"uint", Kind::Uint},     {"float", Kind::Float},
                                                    {"string", Kind::String}, {"time", Kind::Time},
                                                    {"bytes", Kind::Bytes}};
    kind = kKinds.at(declared);
  }
  int size = 0;
  // atoi gives 0 for text that is not a number, which counts as no size given.
  if (auto z = s.find("SIZE"); z != s.end()) size = std::atoi(z->second.c_str());
  const bool mysql = dialect == "mysql";
  // For numbers SIZE means bits, for strings it means length. A 64-bit integer field with
  // "size:16" gets bits = 16 and so smallint; without SIZE it keeps 64 and gets bigint.
  const int bits = size > 0 && (kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float) ? size : field.Bits;
  switch (kind) {
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
    case Kind::Uint: {
      std::string t;
      if (mysql) {
        t = bits <= 8 ? "tinyint" : bits <= 16 ? "smallint" : bits <= 32 ? "int" : "bigint";
        if (kind == Kind::Uint) t += " unsigned";
        if (auto_increment) t += " AUTO_INCREMENT";
      } else if (auto_increment) {
        // In Postgres the serial types bring their own sequence, so the type name alone carries
        // the auto increment; MySQL needs the AUTO_INCREMENT word added to an ordinary integer
        // type.
        t = bits <= 16 ? "smallserial" : bits <= 32 ? "serial" : "bigserial";
      } else {
        t = bits <= 16 ? "smallint" : bits <= 32 ? "integer" : "bigint";
      }
      return t;
    }
    case Kind::Float:
      if (mysql) return bits <= 32 ? "float" : "double";
      return bits <= 32 ? "real" : "double precision";
    case Kind::String:
      // MySQL cannot index a longtext column without a prefix length, so a string that is a key or
      // indexed and has no SIZE becomes varchar(191) there. Postgres indexes text as it is, so the
      // size stays 0 and the column is text.
      if (size <= 0 && (primary || indexed)) size = mysql ? 191 : 0;
      if (mysql) return size > 0 && size < 65536 ? "varchar(" + std::to_string(size) + ")" : "longtext";
      return size > 0 ? "varchar(" + std::to_string(size) + ")" : "text";
    case Kind::Time:
      return mysql ? "datetime(3)" : "timestamptz";
    case Kind::Bytes:
      return mysql ? "longblob" : "bytea";
    case Kind::Json:
      return mysql ? "json" : "jsonb";
    case Kind::Other:
      break;
  }
  return mysql ? "longtext" : "text";
}

// One index setting "name,sort:desc,..." of a member's column.
void AddIndex(std::vector<Index>& indexes, const std::string& table, const std::string& column,
              const std::string& value, bool unique, const std::string& key) {
  // "idx_a,sort:desc" splits into the name "idx_a" and the option SORT = "DESC". Options other
  // than SORT and UNIQUE are passed over, as is a SORT that is neither ASC nor DESC.
  std::vector<std::string> parts = Split(value, ',');
  std::string name = Trim(parts[0]);
  // A bare "index" arrives with its own key as value (see Settings), which here means that no name
  // was given. The name is then built from table and column, so field "age" of table "user" gets
  // "idx_user_age".
  if (name.empty() || Upper(name) == key) name = "idx_" + table + "_" + column;
  IndexColumn ic{column, {}};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto colon = parts[i].find(':');
    const std::string k = Upper(Trim(parts[i].substr(0, colon)));
    const std::string v = colon == std::string::npos ? "" : Upper(Trim(parts[i].substr(colon + 1)));
    if (k == "SORT" && (v == "ASC" || v == "DESC")) ic.sort = v;
    if (k == "UNIQUE") unique = true;
  }
  // Fields that give the same index name share one index: "index:idx_a" on two fields makes a
  // single index over both columns. One field asking for unique makes the whole index unique.
  for (Index& ix : indexes) {
    if (ix.name == name) {
      ix.columns.push_back(ic);
      ix.unique = ix.unique || unique;
      return;
    }
  }
  indexes.push_back(Index{name, unique, {ic}});
}

// Turns each field into a Col and collects the indexes by name over all fields. Nothing is sent to
// the server, and the field order is kept for both columns and index keys.
Plan PlanOf(const std::string& dialect, const std::string& table, const Schema& type) {
  Plan plan;
  for (const FieldSchema& field : type.Fields) {
    const std::string column = ColumnName(field);
    // ColumnName returns an empty name for a field declared "-", which has no column.
    if (column.empty()) continue;
    const auto s = Settings(field.Declaration);
    if (s.count("-") > 0) continue;
    Col c;
    c.name = column;
    c.primary = IsPrimaryKey(field);
    // A UNIQUE constraint is backed by an index as well, so it counts here; TypeOf must know, or a
    // MySQL string column would come out as longtext and the constraint be refused.
    const bool indexed = s.count("INDEX") > 0 || s.count("UNIQUEINDEX") > 0 || s.count("UNIQUE") > 0;
    c.auto_increment = IsAutoIncrement(field);
    c.type = TypeOf(dialect, field, s, c.primary, indexed, c.auto_increment);
    c.not_null = s.count("NOT NULL") > 0 || s.count("NOTNULL") > 0;
    c.unique = s.count("UNIQUE") > 0;
    if (auto d = s.find("DEFAULT"); d != s.end()) c.default_value = Trim(d->second);
    if (auto m = s.find("COMMENT"); m != s.end()) c.comment = m->second;
    if (auto i = s.find("INDEX"); i != s.end()) AddIndex(plan.indexes, table, column, i->second, false, "INDEX");
    if (auto i = s.find("UNIQUEINDEX"); i != s.end()) {
      AddIndex(plan.indexes, table, column, i->second, true, "UNIQUEINDEX");
    }
    plan.columns.push_back(std::move(c));
  }
  return plan;
}

// One column definition, used both in CREATE TABLE and in ADD COLUMN. The primary key is not
// written here: Migrate adds it as a clause of its own, which also allows keys of several columns.
// The default is inserted unquoted, so a text default must carry its quotes in the declaration.
std::string ColumnSql(const std::string& dialect, const Col& c) {
  std::string sql = QuoteIdentifier(dialect, c.name) + " " + c.type;
  if (c.not_null) sql += " NOT NULL";
  if (c.unique) sql += " UNIQUE";
  if (!c.default_value.empty()) sql += " DEFAULT " + c.default_value;
  // Only MySQL takes a comment inside the column definition; for Postgres, Migrate sends COMMENT
  // ON COLUMN afterwards.
  if (dialect == "mysql" && !c.comment.empty()) sql += " COMMENT " + SqlString(c.comment);
  return sql;
}

std::string IndexColumnsSql(const std::string& dialect, const Index& ix) {
  std::string sql = "(";
  for (std::size_t i = 0; i < ix.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += QuoteIdentifier(dialect, ix.columns[i].column);
    if (!ix.columns[i].sort.empty()) sql += " " + ix.columns[i].sort;
  }
  return sql + ")";
}

}  // namespace

// Lists only names declared explicitly: a field without a "column:" part adds nothing, whereas
// ColumnName would fall back to the field's name. The prefix must be lower case and start the
// part, since this reads the raw parts and not Settings.
std::vector<std::string> GetColumns(const Schema& schema) {
  std::vector<std::string> out;
  for (const FieldSchema& field : schema.Fields) {
    for (const std::string& part : Split(field.Declaration, ';')) {
      if (part.rfind("column:", 0) != 0) continue;
      std::vector<std::string> pieces;
      std::size_t start = 0;
      for (;;) {
        const auto colon = part.find(':', start);
        pieces.push_back(part.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      // Exactly one colon and a name after it are required: "column:a" gives "a", while
      // "column:a:b" has three pieces and is passed over. The first match ends the search in this
      // field.
      if (pieces.size() == 2 && !pieces[1].empty()) {
        out.push_back(pieces[1]);
        break;
      }
    }
  }
  return out;
}

std::string ColumnName(const FieldSchema& field) {
  if (Trim(field.Declaration) == "-") return {};
  const auto s = Settings(field.Declaration);
  // Catches "-" standing among other settings, as in "-;column:x", and the form "-:something",
  // whose key is also "-". An empty name tells callers that the field has no column.
  if (s.count("-") > 0) return {};
  if (auto c = s.find("COLUMN"); c != s.end() && !Trim(c->second).empty()) return Trim(c->second);
  return field.Name;
}

bool IsPrimaryKey(const FieldSchema& field) {
  const auto s = Settings(field.Declaration);
  return s.count("PRIMARYKEY") > 0 || s.count("PRIMARY_KEY") > 0;
}

bool IsAutoIncrement(const FieldSchema& field) {
  const auto s = Settings(field.Declaration);
  auto a = s.find("AUTOINCREMENT");
  // The key alone has itself as value and so counts as true; only an explicit "false", in any
  // letter case, turns it off.
  return a != s.end() && Upper(Trim(a->second)) != "FALSE";
}

bool IsAutoTime(const FieldSchema& field) {
  const auto s = Settings(field.Declaration);
  return s.count("AUTOCREATETIME") > 0 || s.count("AUTOUPDATETIME") > 0;
}

// --- databases and schemas --------------------------------------------------------

namespace {

// A statement no caller gives a context (making or dropping a project's
// storage, a table or a column) waits one dial timeout at most, as BEGIN
// and COMMIT do without one: a frozen server holds no thread longer.
struct NoCallerDeadline {
  // The context ends when the timeout passes or when this object is destroyed, whichever comes
  // first. Used as a temporary in a call's argument, it lives until the full expression ends, so
  // the deadline covers the whole statement. Binding only its ctx to a variable beforehand would
  // leave a context already cancelled.
  NoCallerDeadline() {
    auto [c, cancel] = context::Background().WithTimeout(std::chrono::seconds(kDialTimeoutSeconds));
    ctx = std::move(c);
    end = std::move(cancel);
  }
  ~NoCallerDeadline() { end(); }
  // A copy would hold the same cancel function, and destroying either one would end the context
  // the other still uses.
  NoCallerDeadline(const NoCallerDeadline&) = delete;
  NoCallerDeadline& operator=(const NoCallerDeadline&) = delete;
  context::Context ctx;
  std::function<void()> end;
};

}  // namespace

// A project's storage is a schema in Postgres and a database in MySQL. For any other dialect this
// does nothing and reports no error.
void gormdb::CreateDB(const std::string& dbName) {
  if (db_.Dialector() == "postgres") {
    CreateSchemaWithPostgres(dbName);
  } else if (db_.Dialector() == "mysql") {
    CreateDatabaseWithMySQL(dbName);
  }
}

void gormdb::DropDB(const std::string& dbName) {
  if (db_.Dialector() == "postgres") {
    DropSchemaWithPostgres(dbName);
  } else if (db_.Dialector() == "mysql") {
    DropDatabaseWithMysql(dbName);
  }
}

void gormdb::CreateDatabaseWithMySQL(const std::string& dbName) {
  try {
    db_.Exec(NoCallerDeadline().ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier("mysql", dbName) +
                                         " DEFAULT CHARACTER SET utf8mb4");
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

void gormdb::DropDatabaseWithMysql(const std::string& dbName) {
  try {
    db_.Exec(NoCallerDeadline().ctx, "DROP DATABASE IF EXISTS " + QuoteIdentifier("mysql", dbName));
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

void gormdb::CreateSchemaWithPostgres(const std::string& schemaName) {
  try {
    db_.Exec(NoCallerDeadline().ctx, "CREATE SCHEMA IF NOT EXISTS " + QuoteIdentifier("postgres", schemaName));
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

void gormdb::DropSchemaWithPostgres(const std::string& schemaName) {
  try {
    // CASCADE drops the tables and other objects in the schema too; without it Postgres refuses to
    // drop a schema that is not empty.
    db_.Exec(NoCallerDeadline().ctx, "DROP SCHEMA IF EXISTS " + QuoteIdentifier("postgres", schemaName) + " CASCADE");
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

errors::Error gormdb::CreateDBOnErr(const std::string& dbName, const errors::Error& err) {
  // nullptr does not mean that the database was created: it also comes back when err is null or is
  // not about a missing database. CreateSchemaTable relies on this by trying again, so that an
  // unrelated error shows up a second time.
  if (!err || !CheckDBErr(dbName, *err)) return nullptr;
  try {
    CreateDB(dbName);
  } catch (const std::exception&) {
    return errors::CurrentError();
  }
  return nullptr;
}

// --- tables ----------------------------------------------------------------------

bool gormdb::HasTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName) const {
  // information_schema names the database in table_schema for MySQL and the schema for Postgres,
  // so one query serves both. The table_type condition leaves views out, so a view of that name
  // does not count as the table.
  const Rows rows = db_.Query(ctx,
                              "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND "
                              "table_name = ? AND table_type = 'BASE TABLE'",
                              {dbName, tableName});
  return !rows.Values.empty() && rows.Values[0][0].value_or("0") != "0";
}

void gormdb::DropTable(const std::string& dbName, const std::string& tableName) {
  db_.Exec(NoCallerDeadline().ctx, "DROP TABLE IF EXISTS " + TableRef(db_.Dialector(), dbName, tableName));
}

void gormdb::DropColumn(const std::string& dbName, const std::string& tableName, const std::string& field) {
  // There is no IF EXISTS, so dropping a column the table lacks fails, unlike DropTable. Errors
  // leave both methods as Exec threw them, without ThrowMapped.
  db_.Exec(NoCallerDeadline().ctx, "ALTER TABLE " + TableRef(db_.Dialector(), dbName, tableName) + " DROP COLUMN " +
                                      QuoteIdentifier(db_.Dialector(), field));
}

std::vector<ColumnType> gormdb::GetColumnTypes(const std::string& dbName, const std::string& tableName) {
  const bool mysql = db_.Dialector() == "mysql";
  const Rows rows = db_.Query(NoCallerDeadline().ctx,
                              std::string("SELECT column_name, ") + (mysql ? "column_type" : "data_type") +
                                  ", is_nullable, column_default FROM information_schema.columns WHERE "
                                  "table_schema = ? AND table_name = ? ORDER BY ordinal_position",
                              {dbName, tableName});
  std::vector<ColumnType> out;
  for (const auto& row : rows.Values) {
    // A NULL column_default becomes an empty string, so a column without a default and one whose
    // default is the empty string may look alike here.
    out.push_back(ColumnType{row[0].value_or(""), row[1].value_or(""), row[2].value_or("YES") == "YES",
                             row[3].value_or("")});
  }
  return out;
}

// Creates the table when it is missing, otherwise adds only the columns and indexes that are not
// there. Existing columns are not altered and extra ones are not dropped. The steps are separate
// statements, so a failure can leave some applied; a new run looks at the server again and goes on
// with the columns and indexes still missing.
void gormdb::Migrate(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                     const Schema& type) {
  const std::string& d = db_.Dialector();
  const bool mysql = d == "mysql";
  const std::string table = TableRef(d, dbName, tableName);
  const Plan plan = PlanOf(d, tableName, type);
  if (plan.columns.empty()) return;
  auto index_exists = [&](const std::string& name) {
    // An index is recognised by its name on this table alone; one whose columns or order changed
    // under the same name is taken as present.
    const Rows rows = db_.Query(
        ctx,
        mysql ? "SELECT count(*) FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? AND "
                "index_name = ?"
              : "SELECT count(*) FROM pg_indexes WHERE schemaname = ? AND tablename = ? AND indexname = ?",
        {dbName, tableName, name});
    return !rows.Values.empty() && rows.Values[0][0].value_or("0") != "0";
  };
  auto create_index = [&](const Index& ix) {
    db_.Exec(ctx, std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + QuoteIdentifier(d, ix.name) +
                      " ON " + table + " " + IndexColumnsSql(d, ix));
  };
  auto comment = [&](const Col& c) {
    if (mysql || c.comment.empty()) return;
    db_.Exec(ctx, "COMMENT ON COLUMN " + table + "." + QuoteIdentifier(d, c.name) + " IS " + SqlString(c.comment));
  };

  if (!HasTable(ctx, dbName, tableName)) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (";
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < plan.columns.size(); ++i) {
      if (i > 0) sql += ",";
      sql += ColumnSql(d, plan.columns[i]);
      if (plan.columns[i].primary) keys.push_back(QuoteIdentifier(d, plan.columns[i].name));
    }
    // Collected over all columns, so two fields marked as primary key give one clause, PRIMARY KEY
    // (a,b), in field order.
    if (!keys.empty()) {
      sql += ",PRIMARY KEY (";
      for (std::size_t i = 0; i < keys.size(); ++i) sql += (i > 0 ? "," : "") + keys[i];
      sql += ")";
    }
    // MySQL accepts index definitions inside CREATE TABLE, so table and indexes appear together.
    // Postgres has no such clause, which is why its indexes and comments follow as statements
    // below.
    if (mysql) {
      for (const Index& ix : plan.indexes) {
        sql += std::string(",") + (ix.unique ? "UNIQUE " : "") + "INDEX " + QuoteIdentifier(d, ix.name) + " " +
               IndexColumnsSql(d, ix);
      }
    }
    sql += ")";
    db_.Exec(ctx, sql);
    if (!mysql) {
      for (const Index& ix : plan.indexes) {
        // CREATE TABLE IF NOT EXISTS does nothing when another caller made the table after
        // HasTable looked, and its indexes may exist already.
        if (!index_exists(ix.name)) create_index(ix);
      }
      for (const Col& c : plan.columns) comment(c);
    }
    return;
  }

  std::set<std::string> have;
  // MySQL column names ignore letter case, so both sides are compared in upper case; quoted
  // Postgres names are case-sensitive and are compared as they are. GetColumnTypes runs under its
  // own timeout, not under ctx.
  for (const ColumnType& c : GetColumnTypes(dbName, tableName)) have.insert(mysql ? Upper(c.Name) : c.Name);
  for (const Col& c : plan.columns) {
    if (have.count(mysql ? Upper(c.name) : c.name) > 0) continue;
    Col added = c;
    added.primary = false;
    db_.Exec(ctx, "ALTER TABLE " + table + " ADD COLUMN " + ColumnSql(d, added));
    comment(c);
  }
  for (const Index& ix : plan.indexes) {
    if (!index_exists(ix.name)) create_index(ix);
  }
}

void gormdb::CreateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                         const Model& e) {
  if (e.Type == nullptr) return;
  CreateSchemaTable(ctx, dbName, tableName, e);
}

void gormdb::CreateSchemaTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                               const Model& e) {
  if (e.Type == nullptr) return;
  try {
    // An existing table is left as it is, even when it lacks columns; bringing it up to date is
    // UpdateTable's part.
    if (HasTable(ctx, dbName, tableName)) return;
    Migrate(ctx, dbName, tableName, *e.Type);
    return;
  } catch (const std::exception&) {
    // The first attempt may fail because the database is missing. CreateDBOnErr then makes it and
    // the second Migrate below can succeed. Any other error is dropped here, and the second
    // attempt meets it again if it persists.
    if (errors::Error failed = CreateDBOnErr(dbName, errors::CurrentError())) errors::Throw(failed);
  }
  try {
    Migrate(ctx, dbName, tableName, *e.Type);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

void gormdb::CreateEntityTable(const context::Context& ctx, const std::string& dbName, const Model& en) {
  if (en.Type == nullptr) return;
  if (!en.NamesTable) throw std::runtime_error("格式不正确");
  CreateEntitySchemaTable(ctx, dbName, en);
}

void gormdb::CreateEntitySchemaTable(const context::Context& ctx, const std::string& dbName, const Model& e) {
  if (e.Type == nullptr) return;
  try {
    // Takes the table name from the model and tries once; unlike CreateSchemaTable it does not
    // create a missing database.
    if (HasTable(ctx, dbName, e.Table)) return;
    Migrate(ctx, dbName, e.Table, *e.Type);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

void gormdb::UpdateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                         const Model& e) {
  if (e.Type == nullptr) return;
  try {
    // No HasTable check comes first, since Migrate has to reach an existing table to add its
    // columns; a missing table is created on the way.
    Migrate(ctx, dbName, tableName, *e.Type);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

errors::Error gormdb::CheckErrAndCreate(const context::Context& ctx, const std::string& dbName,
                                        const std::string& tableName, const Model& en, const errors::Error& err) {
  if (!en.NamesTable) return errors::New("格式不正确");
  return CheckSchemaErrAndCreate(ctx, dbName, tableName, en, err);
}

// Repairs the storage a failed statement found missing. The table is e.Table; the name argument is
// not read. nullptr means the cause was dealt with, an error that fits none of the checks comes
// back unchanged, and a failure of the repair itself is returned in its place.
errors::Error gormdb::CheckSchemaErrAndCreate(const context::Context& ctx, const std::string& dbName,
                                              const std::string&, const Model& e, const errors::Error& err) {
  if (!err) return nullptr;
  try {
    // A missing database is handled first, and its table is created right after, because the new
    // database is empty.
    if (CheckDBErr(dbName, *err)) {
      CreateDB(dbName);
      CreateTable(ctx, dbName, e.Table, e);
      return nullptr;
    }
    if (CheckTableErr(*err)) {
      CreateTable(ctx, dbName, e.Table, e);
      return nullptr;
    }
    if (CheckColumnErr(*err)) {
      UpdateTable(ctx, dbName, e.Table, e);
      // The error is returned even though the migration succeeded, so a caller must not read it as
      // a failed repair; a failed one returns its own error through the catch below.
      return std::make_shared<const std::runtime_error>(ErrUnknownColumn);
    }
  } catch (const std::exception&) {
    return errors::CurrentError();
  }
  return err;
}

}  // namespace service::gormdb
