/*
 * Drives the life of a test server process. Start() finds the program, checks a fixed port,
 * prepares the folder and login, and lets Launch() choose ports, spawn the process and poll the
 * subclass's Probe() until it answers; Configure() comes last. Halt() ends the processes but keeps
 * folder, ports and login for Restart(), while Stop() also removes a temporary folder. A non-empty
 * dir_ marks a server that has a folder to restart on.
 */
#include "tests/support/server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "tests/support/net.h"

namespace tests::support {
namespace {

bool PlainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

std::string RandomPassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // sizeof counts the terminating NUL: 62 characters make 63 bytes, so the last valid index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string password;
  for (int i = 0; i < 24; ++i) password += kAlphabet[pick(random)];
  return password;
}

std::filesystem::path MakeTempDir(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
       ("vesprin-" + name + "-XXXXXX"))
          .string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw ServerUnavailable(name + ": cannot create a temporary folder " + pattern);
  }
  return pattern;
}

}  // namespace

Server::Server(std::string name, Traits traits, ServerOptions options)
    : options_(std::move(options)), traits_(std::move(traits)) {
  info_.name = std::move(name);
  if (traits_.sql && (!PlainName(options_.user) || !PlainName(options_.database))) {
    throw std::invalid_argument(info_.name + ": user and database must match [A-Za-z0-9_]+");
  }
}

Server::~Server() { Stop(); }

void Server::Start() {
  if (Running()) return;
  // The process may have died by itself; this clears its helpers and its temporary folder before a
  // new one is made.
  Stop();
  try {
    StartOnce();
  } catch (const ServerUnavailable&) {
    // The exception already carries the end of the log as text, so the folder can go now.
    Stop();
    throw;
  } catch (const std::exception& e) {
    Stop();
    throw ServerUnavailable(info_.name + ": " + e.what());
  }
}

void Server::StartOnce() {
  program_path_ = FindProgram(traits_.program, traits_.search);
  if (program_path_.empty()) {
    throw ServerUnavailable(info_.name + ": program " + traits_.program +
                            " not found (scripts/install-deps installs it)");
  }
  account_.reset();
  if (geteuid() == 0 && !traits_.account.empty()) {
    account_ = FindAccount(traits_.account);
    if (!account_) {
      throw ServerUnavailable(info_.name + ": running as root and there is no system user " +
                              traits_.account + " to run the server as");
    }
  }
  // Another server on a fixed port would answer our probes; its folder may
  // be ours too (a second run on the same data): touch nothing.
  if (std::string taken = FixedPortTaken(); !taken.empty()) throw ServerUnavailable(info_.name + ": " + taken);
  if (Ephemeral()) {
    dir_ = MakeTempDir(info_.name);
  } else {
    dir_ = std::filesystem::absolute(options_.data_dir);
    std::filesystem::create_directories(dir_);
  }
  // The login is settled here and not in Launch(), so a random password survives Restart().
  if (traits_.sql) {
    info_.user = options_.user;
    info_.database = options_.database;
    info_.password = options_.password.empty() ? RandomPassword() : options_.password;
  }
  OwnFolder();
  Initialize();
  // A free port may be taken by someone else before the server binds it.
  Launch(options_.port == 0 ? 3 : 1, true);
}

// Tries again only when the process died, as it does when it loses a free port to someone else; a
// server that lives but stays silent fails at once. Without choose_ports the ports of the previous
// launch are used.
void Server::Launch(int attempts, bool choose_ports) {
  for (int attempt = 1;; ++attempt) {
    if (choose_ports) AssignPorts();
    if (std::string taken = TakenPort(); !taken.empty()) {
      // A free port taken since it was picked: pick again.
      if (options_.port == 0 && choose_ports && attempt < attempts) continue;
      throw ServerUnavailable(info_.name + ": " + taken);
    }
    std::vector<std::string> argv{program_path_};
    for (auto& arg : Arguments()) argv.push_back(std::move(arg));
    // Initialize() and Arguments() may have created files as root since the last call.
    OwnFolder();
    process_ = Process::Spawn(
        {argv, LogPath(), dir_, account_, traits_.stop_signal});
    std::string error = WaitReady();
    if (error.empty()) break;
    // Must be read before the kill below, which would make every process look dead.
    bool died = process_.Exited();
    process_.Stop(SIGKILL, std::chrono::milliseconds(0));
    if (!died || attempt == attempts) {
      throw ServerUnavailable(info_.name + ": " + error + "; end of " + LogPath().string() +
                              ":\n" + LogTail());
    }
  }
  Configure();
}

// Returns an empty string once the server is ready, else the reason. The deadline is tested after
// the probe, so a slow probe can overrun it but at least one is made.
std::string Server::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  auto pause = std::chrono::milliseconds(5);
  std::string error;
  for (;;) {
    if (process_.Exited()) {
      int status = process_.Reap();
      return traits_.program + " exited during start-up (" + DescribeStatus(status) + ")";
    }
    bool answered = false;
    try {
      answered = Probe(error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // An answer counts only from a server whose process outlived it.
    if (answered) {
      if (!process_.Exited()) return "";
      const int status = process_.Reap();
      const std::string holder = PortHolder(info_.port);
      return traits_.program + " exited during start-up (" + DescribeStatus(status) + ") while port " +
             std::to_string(info_.port) + " answered" + (holder.empty() ? "" : " (" + holder + ")");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return "not ready after " + std::to_string(options_.ready_timeout.count()) +
             " s (last probe: " + error + ")";
    }
    // Returns early if the server dies meanwhile.
    process_.WaitExit(pause);
    // Pauses run 5, 10, 20, 40, 80 and then 100 ms, so quick servers are noticed quickly.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

void Server::Restart() {
  // dir_ is also empty after Stop() removed a temporary folder, so such a server needs Start()
  // instead.
  if (dir_.empty()) throw ServerUnavailable(info_.name + ": restart of a server that was never started");
  Halt();
  try {
    OwnFolder();
    Initialize();
    // One attempt on the old ports, as clients still hold the address. Unlike Start(), a failure
    // does not call Stop(), so the folder and its data stay.
    Launch(1, false);
  } catch (const ServerUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    throw ServerUnavailable(info_.name + ": " + e.what());
  }
}

bool Server::Stop() noexcept {
  bool clean = Halt();
  if (Ephemeral() && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // Keeps a second Stop(), such as the destructor's, from removing the path again.
    dir_.clear();
  }
  return clean;
}

bool Server::Halt() noexcept {
  bool clean = true;
  if (process_.Valid()) {
    bool died = process_.Exited();
    std::optional<int> status =
        process_.Stop(traits_.stop_signal, std::chrono::seconds(10));
    if (status) {
      int s = *status;
      // Clean means exit code 0 or death by the stop signal itself. A server that outlasts the 10
      // s ends by SIGKILL, so unless that is its stop signal the result is false.
      bool on_signal = (WIFEXITED(s) && WEXITSTATUS(s) == 0) ||
                       (WIFSIGNALED(s) && WTERMSIG(s) == traits_.stop_signal);
      clean = !died && on_signal;
      if (!clean) {
        std::cerr << "test server " << info_.name << (died ? " had died" : " was killed")
                  << " (" << DescribeStatus(s) << "); end of its log:\n"
                  << LogTail() << "\n";
      }
    }
  }
  if (!StopOthers()) clean = false;
  return clean;
}

std::string Server::FixedPortTaken() {
  if (options_.port == 0) return "";
  // Ports() has nothing useful to report until the ports are assigned.
  AssignPorts();
  return TakenPort();
}

std::string Server::TakenPort() const {
  for (int port : Ports()) {
    if (!PortTaken(port)) continue;
    const std::string holder = PortHolder(port);
    return "port " + std::to_string(port) + " in use" + (holder.empty() ? "" : " by " + holder);
  }
  return "";
}

bool Server::Running() const { return process_.Valid() && !process_.Exited(); }

void Server::AssignPorts() { info_.port = PortOrFree(0); }

int Server::PortOrFree(int offset) const {
  // With port 7000, offset 2 gives 7002; a free port ignores the offset.
  return options_.port != 0 ? options_.port + offset : FreePort();
}

void Server::RunTool(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::filesystem::path>& search) {
  std::string path = FindProgram(program, search);
  if (path.empty()) {
    throw ServerUnavailable(info_.name + ": program " + program +
                            " not found (scripts/install-deps installs it)");
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // The tool runs as the server's account and must be able to write to files made so far.
  OwnFolder();
  int code = RunCommand({argv, LogPath(), dir_, account_, SIGKILL}, std::chrono::minutes(2));
  if (code != 0) {
    throw ServerUnavailable(info_.name + ": " + program + " failed (exit code " +
                            std::to_string(code) + "); end of " + LogPath().string() +
                            ":\n" + LogTail());
  }
}

void Server::WriteFile(const std::filesystem::path& path, const std::string& content) {
  // Removing first gives a new file, so the owner and mode of an old one do not carry over and a
  // symlink is not followed.
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Flushing here brings a full disk to light; the stream's destructor would swallow the error.
    if (!out.flush()) throw ServerUnavailable(info_.name + ": cannot write " + path.string());
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  if (account_ && chown(path.c_str(), account_->uid, account_->gid) != 0) {
    throw ServerUnavailable(info_.name + ": cannot hand " + path.string() + " to " +
                            account_->name);
  }
}

// The server's user owns its whole folder (root keeps access regardless).
void Server::OwnFolder() const {
  if (!account_ || dir_.empty()) return;
  auto own = [this](const std::filesystem::path& path) {
    // lchown changes a symlink itself and not its target, which may lie outside the folder. The
    // iterator below does not enter linked directories either.
    if (lchown(path.c_str(), account_->uid, account_->gid) != 0) {
      throw ServerUnavailable(info_.name + ": cannot hand " + path.string() + " to " +
                              account_->name);
    }
  };
  own(dir_);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    own(entry.path());
  }
}

std::string Server::LogTail() const {
  std::ifstream in(LogPath(), std::ios::binary);
  if (!in) return "(no log)";
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  constexpr size_t kTail = 3000;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text;
}

}  // namespace tests::support
