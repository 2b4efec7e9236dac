// The PostgreSQL connection over libpq. Statements run unnamed (nothing is
// prepared and cached on the server), every value sent as text with its
// type left to the server (one holding a NUL in the binary form).
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <string>

#include "service/gormdb/driver.h"

namespace service::gormdb {

PostgresError::PostgresError(std::string severity, std::string message, std::string code)
    : std::runtime_error(severity + ": " + message + " (SQLSTATE " + code + ")"),
      Severity(std::move(severity)),
      Message(std::move(message)),
      Code(std::move(code)) {}

namespace detail {

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

bool SocketAlive(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) return false;
  if (ready == 0) return true;
  // Readable while idle: either closed (0 bytes) or an unasked message
  // (e.g. the server's notice that it shuts down). Neither is fit for reuse.
  return false;
}

}  // namespace detail

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Type oids of the built-in types (pg_type.dat).
ColumnKind KindOf(Oid type) {
  switch (type) {
    case 16:
      return ColumnKind::Bool;
    case 20:
    case 21:
    case 23:
    case 26:
      return ColumnKind::Int;
    case 700:
    case 701:
    case 1700:
      return ColumnKind::Float;
    case 1082:
    case 1114:
    case 1184:
      return ColumnKind::Time;
    case 17:
      return ColumnKind::Bytes;
    case 114:
    case 3802:
      return ColumnKind::Json;
    default:
      return ColumnKind::Text;
  }
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string TextOf(const Param& p) {
  struct V {
    std::string operator()(std::nullptr_t) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, p);
}

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(const std::string& dsn) : conn_(Connect(dsn)) {
    if (conn_ == nullptr) throw std::runtime_error("postgres: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = Trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw std::runtime_error("failed to connect to postgres: " + message);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    cancel_ = PQgetCancel(conn_);
  }
  ~PostgresConn() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::int64_t Exec(std::string_view sql, const std::vector<Param>& params) override {
    Result r = Run(sql, params);
    const char* tuples = PQcmdTuples(r.get());
    return tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
  }

  Rows Query(std::string_view sql, const std::vector<Param>& params) override {
    Result r = Run(sql, params);
    Rows rows;
    const int columns = PQnfields(r.get());
    for (int c = 0; c < columns; ++c) {
      rows.Columns.emplace_back(PQfname(r.get(), c));
      rows.Kinds.push_back(KindOf(PQftype(r.get(), c)));
    }
    const int n = PQntuples(r.get());
    rows.Values.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto& row = rows.Values.emplace_back();
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(r.get(), i, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c)));
        }
      }
    }
    return rows;
  }

  void Ping() override { Run("SELECT 1", {}); }
  bool Broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  bool Alive() override { return !Broken() && detail::SocketAlive(PQsocket(conn_)); }
  // The server cancels the statement (57014); the connection stays usable.
  void Interrupt() noexcept override {
    char error[256];
    if (cancel_ != nullptr) PQcancel(cancel_, error, sizeof error);
  }

 private:
  Result Run(std::string_view sql, const std::vector<Param>& params) {
    std::string text = params.empty() ? std::string(sql) : detail::NumberPlaceholders(sql);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    texts.reserve(params.size());
    for (const Param& p : params) texts.push_back(TextOf(p));
    bool by_length = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      values.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str());
      lengths.push_back(static_cast<int>(texts[i].size()));
      // Text parameters end at their first NUL. A value holding one goes in
      // the binary form, bound by its length: bytea keeps it whole, and a
      // type that cannot hold a NUL (text) is refused by the server instead
      // of stored cut.
      const bool nul = texts[i].find('\0') != std::string::npos;
      formats.push_back(nul ? 1 : 0);
      by_length = by_length || nul;
    }
    Result r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                          params.empty() ? nullptr : values.data(), by_length ? lengths.data() : nullptr,
                          by_length ? formats.data() : nullptr, 0),
             &PQclear);
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    const char* code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    if (code != nullptr && !broken_) {
      const char* severity = PQresultErrorField(r.get(), PG_DIAG_SEVERITY);
      const char* message = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      throw PostgresError(severity != nullptr ? severity : "ERROR", Trimmed(message), code);
    }
    broken_ = true;
    throw std::runtime_error("postgres: " + Trimmed(PQerrorMessage(conn_)));
  }

  // The dial timeout bounds the whole log-in, so a server that accepts and
  // never answers is given up like an unreachable one. A connect_timeout of
  // the string's own overrides it (later keywords win).
  static PGconn* Connect(const std::string& dsn) {
    const std::string timeout = std::to_string(kDialTimeoutSeconds);
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), dsn.c_str(), nullptr};
    return PQconnectdbParams(keywords, values, 1);
  }

  PGconn* conn_;
  PGcancel* cancel_ = nullptr;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Conn> DialPostgres(const std::string& dsn) { return std::make_unique<PostgresConn>(dsn); }

}  // namespace service::gormdb
