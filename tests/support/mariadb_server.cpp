/*
 * Prepares, starts and checks a MariaDB server for tests. Initialize makes the folders, installs
 * the system tables when they are absent and writes a SQL file with the login and the database;
 * Arguments hands that file to the server, Probe logs in with the account it creates, and
 * Configure deletes it. Initialize has to come before Arguments, which uses the socket path it
 * stores in info_, and Configure only after the server has read the file.
 */
#include "tests/support/mariadb_server.h"

#include <mysql.h>

#include <memory>
#include <mutex>

namespace tests::support {
namespace {

// Inside a quoted SQL string literal.
std::string SqlString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Both characters are escaped by doubling: it's becomes 'it''s', and a backslash becomes two,
    // since MariaDB by default reads one as the start of an escape.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

Server::Traits MariadbTraits() {
  Server::Traits traits;
  traits.program = "mariadbd";
  traits.search = {"/usr/sbin", "/usr/local/sbin"};
  traits.account = "mysql";  // it refuses to run as root unless told to
  traits.sql = true;
  return traits;
}

}  // namespace

MariadbServer::MariadbServer(ServerOptions options)
    : Server("mariadb", MariadbTraits(), std::move(options)) {}

// Shared by the install and the server, so both run with the same log file size.
std::vector<std::string> MariadbServer::EngineOptions() const {
  std::vector<std::string> options{"--innodb-buffer-pool-size=32M",
                                   "--innodb-log-file-size=16M"};
  // Without these two safeguards a crash can lose commits or leave half-written pages, so a server
  // that keeps its data does not get them.
  if (Ephemeral()) {
    options.insert(options.end(),
                   {"--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"});
  }
  return options;
}

void MariadbServer::Initialize() {
  std::filesystem::path run = dir_ / "run";
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(dir_ / "tmp");
  info_.socket_dir = run.string();
  info_.socket = (run / "mariadbd.sock").string();
  // The folder of the system tables marks a finished install; later starts keep the data and skip
  // this step.
  if (!std::filesystem::exists(dir_ / "data" / "mysql")) {
    std::filesystem::create_directories(dir_ / "data");
    // Its own temporary folder: in the shared /tmp, installs running at once
    // have failed on each other's temporary tables.
    std::vector<std::string> args{"--no-defaults", "--datadir=" + (dir_ / "data").string(),
                                  "--tmpdir=" + (dir_ / "tmp").string(),
                                  "--auth-root-authentication-method=socket", "--skip-test-db",
                                  "--skip-name-resolve"};
    for (auto& option : EngineOptions()) args.push_back(std::move(option));
    RunTool("mariadb-install-db", args);
  }
  // Run at every start, so a changed password takes effect; removed once up.
  std::string user = "'" + User() + "'";
  std::string password = SqlString(Password());
  // An ephemeral server's login reaches every database, a lasting one's only its own.
  std::string scope = Ephemeral() ? "*.*" : "`" + Database() + "`.*";
  std::string sql;
  for (const char* host : {"'127.0.0.1'", "'localhost'"}) {
    std::string account = user + "@" + host;
    // CREATE leaves an existing account as it is, so the ALTER after it is what sets a changed
    // password.
    sql += "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + password + ";\n";
    sql += "ALTER USER " + account + " IDENTIFIED BY " + password + ";\n";
    sql += "GRANT ALL PRIVILEGES ON " + scope + " TO " + account + ";\n";
  }
  // Coming after the grants is fine: MariaDB accepts a grant on a database that does not exist
  // yet.
  sql += "CREATE DATABASE IF NOT EXISTS `" + Database() + "` CHARACTER SET utf8mb4;\n";
  WriteFile(InitFile(), sql);
}

std::vector<std::string> MariadbServer::Arguments() {
  std::vector<std::string> args{"--no-defaults",  // must come first
                                "--datadir=" + (dir_ / "data").string(),
                                "--socket=" + info_.socket,
                                "--port=" + std::to_string(Port()),
                                "--bind-address=" + Host(),
                                "--skip-name-resolve",
                                "--pid-file=" + (dir_ / "mariadbd.pid").string(),
                                "--tmpdir=" + (dir_ / "tmp").string(),
                                "--init-file=" + InitFile().string(),
                                "--performance-schema=OFF",
                                "--character-set-server=utf8mb4",
                                "--collation-server=utf8mb4_general_ci"};
  for (auto& option : EngineOptions()) args.push_back(std::move(option));
  return args;
}

bool MariadbServer::Probe(std::string& error) {
  static std::once_flag library;
  // The library's setup is not thread-safe, so it runs once per process however many servers are
  // probed.
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
  unsigned int timeout = 2;
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Naming the database makes this more than a port check: on a first start the login works only
  // once the init file has created the account and the database.
  if (mysql_real_connect(conn.get(), Host().c_str(), User().c_str(), Password().c_str(),
                         Database().c_str(), static_cast<unsigned int>(Port()), nullptr, 0) ==
      nullptr) {
    error = mysql_error(conn.get());
    return false;
  }
  return true;
}

// The file holds the password in clear text. If it is already gone, remove just returns false.
void MariadbServer::Configure() { std::filesystem::remove(InitFile()); }

}  // namespace tests::support
