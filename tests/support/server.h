// A real server for tests and the local run, started on loopback in a folder
// of its own and stopped by the destructor. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tests::support {

// Where a running server listens and how to log in.
struct ServerInfo {
  std::string name;  // "redis", "mosquitto", "etcd", "postgres", "mariadb"
  std::string host = "127.0.0.1";
  int port = 0;
  // SQL servers only: the login and database made for the caller.
  std::string user;
  std::string password;
  std::string database;
  std::string socket_dir;  // folder of the unix socket (libpq's host)
  std::string socket;      // the unix socket file (libmariadb's unix_socket)

  std::string Address() const { return host + ":" + std::to_string(port); }
};

struct ServerOptions {
  // Persistent folder; empty: a temporary folder that Stop() removes.
  std::filesystem::path data_dir;
  // Fixed port; 0: a free loopback port.
  int port = 0;
  // SQL servers: login and database to create ([A-Za-z0-9_]+); an empty
  // password is replaced by a random one.
  std::string user = "vesprin";
  std::string password;
  std::string database = "vesprin";
  std::chrono::seconds ready_timeout{60};
};

// The server's program is missing or it would not start; what() says why.
class ServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  // What a kind of server needs from the base.
  struct Traits {
    std::string program;  // looked up in `search`, then PATH
    std::vector<std::filesystem::path> search;
    std::string account;  // system user to run as when root
    int stop_signal = SIGTERM;
    bool sql = false;     // has user, password, database
  };

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  virtual ~Server();

  // Starts the server and waits until it answers; no-op when running. It
  // counts as up only while its own process is alive after a probe answered,
  // and a fixed port that is taken fails the start before the folder is
  // touched ("port N in use by ..."), as a probe would reach the holder.
  // Throws ServerUnavailable, with the end of the server's log when it has one.
  void Start();
  // Stops the server (signal, bounded wait, SIGKILL) and removes a temporary
  // folder. Returns false when it had died already or had to be killed.
  bool Stop() noexcept;
  // Stops the server like Stop() but keeps its folder, port and login, for
  // Restart(). Returns false when it had died already or had to be killed.
  bool Halt() noexcept;
  // Starts a server that was halted (or halts a running one first) again on
  // the same folder, data, port and login, and waits until it answers, as an
  // operator's restart would. Throws ServerUnavailable, also when the server
  // was never started.
  void Restart();
  bool Running() const;
  // With fixed ports: "port N in use by ..." for the first one a listener
  // holds; empty when they are all free or the ports are chosen free.
  std::string FixedPortTaken();

  const ServerInfo& Info() const { return info_; }
  const std::string& Name() const { return info_.name; }
  const std::string& Host() const { return info_.host; }
  int Port() const { return info_.port; }
  const std::string& User() const { return info_.user; }
  const std::string& Password() const { return info_.password; }
  const std::string& Database() const { return info_.database; }
  const std::string& SocketDir() const { return info_.socket_dir; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path LogPath() const { return dir_ / (info_.name + ".log"); }
  pid_t Pid() const { return process_.Pid(); }

 protected:

  Server(std::string name, Traits traits, ServerOptions options);

  // Once per Start, before the first launch: create the data files.
  virtual void Initialize() {}
  // Before each launch: choose the ports (info_.port and any of their own).
  virtual void AssignPorts();
  // The ports a launch binds (after AssignPorts).
  virtual std::vector<int> Ports() const { return {info_.port}; }
  // The arguments after the program path.
  virtual std::vector<std::string> Arguments() = 0;
  // One readiness probe; false with the reason while not ready.
  virtual bool Probe(std::string& error) = 0;
  // Once ready: logins, databases.
  virtual void Configure() {}
  // Stop(): stops the processes a server started beside its main one, after
  // the main one; false when one had died or had to be killed. A class that
  // overrides it calls Stop() in its own destructor.
  virtual bool StopOthers() noexcept { return true; }

  // Runs a helper program (e.g. initdb) as the server's user; throws
  // ServerUnavailable with its log when it fails.
  void RunTool(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::filesystem::path>& search = {});
  // Writes a file the server's user can read (mode 0600).
  void WriteFile(const std::filesystem::path& path, const std::string& content);
  // Picks the fixed port `options_.port + offset`, or a free one.
  int PortOrFree(int offset) const;
  bool Ephemeral() const { return options_.data_dir.empty(); }
  std::string LogTail() const;

  ServerInfo info_;
  ServerOptions options_;
  std::filesystem::path dir_;

 private:
  void StartOnce();
  // Spawns the server until it answers, up to `attempts` times, choosing the
  // ports before each attempt when `choose_ports`.
  void Launch(int attempts, bool choose_ports);
  std::string WaitReady();
  // "port N in use by ..." for the first port of Ports() a listener holds;
  // empty when all are free.
  std::string TakenPort() const;
  void OwnFolder() const;

  Traits traits_;
  std::string program_path_;
  std::optional<Account> account_;
  Process process_;
};

}  // namespace tests::support
