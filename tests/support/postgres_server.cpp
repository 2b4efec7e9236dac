/*
 * Runs PostgreSQL from a data folder under dir_ and prepares the caller's login and database in
 * it. Initialize creates the cluster, Arguments builds the command line, Probe asks over TCP
 * whether connections are accepted, and Configure logs in over the unix socket to set up the role
 * and the database. Initialize must come first because it sets info_.socket_dir, which Arguments
 * and Configure read. Configure needs a server that already accepts connections, and its libpq
 * failures surface as ServerUnavailable.
 */
#include "tests/support/postgres_server.h"

#include <libpq-fe.h>

#include <memory>

namespace tests::support {
namespace {

const std::vector<std::filesystem::path> kBinDirs{"/usr/lib/postgresql/15/bin"};

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The result already carries its quotes, so callers paste it into SQL as it is: the literal it's
// becomes 'it''s', and the identifier app becomes "app". libpq allocates the text, so it is copied
// and then released with PQfreemem.
std::string Escaped(PGconn* conn, const std::string& text, bool identifier) {
  char* escaped = identifier ? PQescapeIdentifier(conn, text.data(), text.size())
                             : PQescapeLiteral(conn, text.data(), text.size());
  if (escaped == nullptr) throw ServerUnavailable(std::string("postgres: ") + PQerrorMessage(conn));
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

// An empty `param` means the statement has no parameter at all, so an empty string cannot be
// passed as $1. Both a command without rows and a query with rows count as success; anything else
// throws with the server's message.
Result Execute(PGconn* conn, const std::string& sql, const std::string& param = "") {
  const char* values[] = {param.c_str()};
  Result result(PQexecParams(conn, sql.c_str(), param.empty() ? 0 : 1, nullptr,
                             param.empty() ? nullptr : values, nullptr, nullptr, 0),
                &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw ServerUnavailable("postgres: setting up the login failed: " +
                            std::string(PQresultErrorMessage(result.get())));
  }
  return result;
}

Server::Traits PostgresTraits() {
  Server::Traits traits;
  traits.program = "postgres";
  traits.search = kBinDirs;
  traits.account = "postgres";  // it refuses to run as root
  // Fast shutdown: SIGTERM would wait for every client to leave.
  traits.stop_signal = SIGINT;
  traits.sql = true;
  return traits;
}

}  // namespace

PostgresServer::PostgresServer(ServerOptions options)
    : Server("postgres", PostgresTraits(), std::move(options)) {}

void PostgresServer::Initialize() {
  std::filesystem::path run = dir_ / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  // Set before the early return below, because a reused cluster needs the socket folder as much as
  // a new one.
  info_.socket_dir = run.string();
  // A data folder that already holds PG_VERSION is an existing cluster and is kept; initdb refuses
  // a folder that is not empty.
  if (std::filesystem::exists(dir_ / "data" / "PG_VERSION")) return;
  std::vector<std::string> args{"-D", (dir_ / "data").string(), "-U", "postgres",
                                "--auth-local=trust", "--auth-host=scram-sha-256",
                                "-E", "UTF8", "--no-locale", "--no-instructions"};
  if (Ephemeral()) args.push_back("--no-sync");
  RunTool("initdb", args, kBinDirs);
}

std::vector<std::string> PostgresServer::Arguments() {
  // The server derives this file name from its port: port 5433 gives .s.PGSQL.5433 in the socket
  // folder.
  info_.socket = info_.socket_dir + "/.s.PGSQL." + std::to_string(Port());
  std::vector<std::string> args{"-D", (dir_ / "data").string(),
                                "-p", std::to_string(Port()),
                                "-k", info_.socket_dir,
                                "-c", "listen_addresses=" + Host(),
                                "-c", "unix_socket_permissions=0700",
                                "-c", "shared_buffers=16MB",
                                "-c", "max_connections=100"};
  if (Ephemeral()) {
    // Throw-away data: durability buys nothing.
    args.insert(args.end(), {"-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                             "full_page_writes=off"});
  }
  return args;
}

bool PostgresServer::Probe(std::string& error) {
  std::string port = std::to_string(Port());
  const char* keys[] = {"host", "port", "dbname", "connect_timeout", nullptr};
  const char* values[] = {Host().c_str(), port.c_str(), "postgres", "2", nullptr};
  // A ping needs no valid login, so it works before Configure has created the caller's role.
  switch (PQpingParams(keys, values, 0)) {
    case PQPING_OK:
      return true;
    case PQPING_REJECT:
      error = "rejecting connections (starting up)";
      return false;
    case PQPING_NO_RESPONSE:
      error = "no response";
      return false;
    default:
      error = "bad connection parameters";
      return false;
  }
}

// Can run again on a kept cluster: an existing role gets its password set anew through ALTER, and
// an existing database is left as it is.
void PostgresServer::Configure() {
  std::string port = std::to_string(Port());
  const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
  const char* values[] = {info_.socket_dir.c_str(), port.c_str(), "postgres", "postgres", "5",
                          nullptr};
  Connection conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw ServerUnavailable("postgres: superuser login over the socket failed: " +
                            std::string(PQerrorMessage(conn.get())));
  }
  // CREATE ROLE and CREATE DATABASE accept no $1 parameters, so names and password are quoted into
  // the text, while the catalog lookups below pass theirs as parameters.
  std::string role = Escaped(conn.get(), User(), true);
  std::string password = Escaped(conn.get(), Password(), false);
  bool role_exists =
      PQntuples(Execute(conn.get(), "SELECT 1 FROM pg_roles WHERE rolname = $1", User()).get()) > 0;
  Execute(conn.get(), std::string(role_exists ? "ALTER" : "CREATE") + " ROLE " + role +
                          " WITH LOGIN CREATEDB PASSWORD " + password);
  bool database_exists =
      PQntuples(Execute(conn.get(), "SELECT 1 FROM pg_database WHERE datname = $1", Database())
                    .get()) > 0;
  // CREATE DATABASE has no IF NOT EXISTS form, hence the lookup first. The role must exist by now,
  // since it becomes the owner.
  if (!database_exists) {
    Execute(conn.get(), "CREATE DATABASE " + Escaped(conn.get(), Database(), true) + " OWNER " +
                            role);
  }
}

}  // namespace tests::support
