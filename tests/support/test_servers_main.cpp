// test-servers: starts the servers once for a whole test run (scripts/test) or
// for the local run (scripts/run), and keeps them until it is signalled.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/servers.h"

namespace {

namespace support = tests::support;

constexpr char kUsage[] =
    "usage: test-servers --env-file FILE [--data-dir DIR] [--port NAME=PORT]... [--strict]\n"
    "                    [NAME...]\n"
    "\n"
    "Starts the named servers (default: redis mosquitto etcd postgres mariadb\n"
    "redis_cluster rabbitmq) on 127.0.0.1, writes shell exports of their addresses\n"
    "(VESPRIN_TEST_<NAME>...) to FILE, prints \"ready\" on stdout and keeps them\n"
    "until SIGTERM, SIGINT or SIGHUP, or until its parent process dies. Then it\n"
    "stops them. It leaves the process group of a script that starts it, so a\n"
    "Ctrl-C reaches it through the script.\n"
    "\n"
    "  --data-dir DIR    keep each server's data in DIR/NAME (default: temporary\n"
    "                    folders, removed when stopped)\n"
    "  --port NAME=PORT  fixed port for NAME (default: a free one)\n"
    "  --strict          exit with an error if any server does not start, and start\n"
    "                    none when a fixed port is taken (default: export\n"
    "                    VESPRIN_TEST_<NAME>_ERROR for the tests to report)\n"
    "\n"
    "SQL servers get the login and database \"vesprin\"; the password is\n"
    "VESPRIN_SERVERS_PASSWORD, or a random one.\n"
    "Exit status 0 when every server ran to the end and stopped cleanly.\n";

struct Options {
  std::filesystem::path env_file;
  std::filesystem::path data_dir;
  std::map<std::string, int> ports;
  bool strict = false;
  std::vector<std::string> names;
};

bool KnownName(const std::string& name) {
  for (auto known : support::kServerNames) {
    if (known == name) return true;
  }
  return false;
}

// Status 2 keeps a wrong command line apart from status 1, which main returns when servers or the
// env file fail.
[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "test-servers: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// Walks the arguments once. It ends the process itself on --help or bad input, so main gets
// options with an env file set and, when no server was named, the default names filled in.
Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances i past the value, so the loop does not see it again as an argument: after
    // --data-dir, even a text like "--strict" is taken as the folder.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--env-file") {
      options.env_file = value();
    } else if (arg == "--data-dir") {
      options.data_dir = value();
    } else if (arg == "--port") {
      std::string entry = value();
      size_t eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      int port = 0;
      try {
        // A missing "=", a text that is no number and one too large for int all leave port at 0,
        // so the single range check below rejects them. "redis=6379" gives the name "redis" and
        // port 6379; a bare "redis" gives the whole text as name and port 0.
        port = eq == std::string::npos ? 0 : std::stoi(entry.substr(eq + 1));
      } catch (const std::exception&) {
      }
      if (!KnownName(name) || port <= 0 || port > 65535) UsageError("bad --port " + entry);
      options.ports[name] = port;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (!arg.empty() && arg[0] != '-' && KnownName(arg)) {
      options.names.push_back(arg);
    } else {
      UsageError("unknown argument " + arg);
    }
  }
  if (options.env_file.empty()) UsageError("--env-file is required");
  if (options.names.empty()) options.names.assign(support::kServerNames.begin(),
                                                  support::kServerNames.end());
  return options;
}

// Inside single quotes a shell expands nothing, so only the quote itself needs care: it closes the
// text, adds an escaped quote and opens the text again. The value it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Written whole, then renamed into place; it holds passwords, so 0600.
void WriteEnvFile(const std::filesystem::path& path, const std::string& content) {
  // The temporary file sits beside the target, so the rename stays within one folder and replaces
  // the target in one step. A script that waits for the file to appear finds it complete.
  std::filesystem::path temp = path.string() + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temp.string());
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call ended.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + temp.string());
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  std::filesystem::rename(temp, path);
}

// One requested server. An empty error means it is to be started or is running; a filled one makes
// the start, the stop and the export of addresses pass it over. The port check and the start both
// write it.
struct Entry {
  std::string name;
  std::unique_ptr<support::Server> server;
  std::string error;
};

// Writes to stderr, since stdout carries only the "ready" line that a starting script may wait
// for.
void Describe(const Entry& entry) {
  if (!entry.error.empty()) {
    std::cerr << "  " << entry.name << ": NOT STARTED: " << entry.error << "\n";
    return;
  }
  const support::ServerInfo& info = entry.server->Info();
  std::cerr << "  " << entry.name << ": " << info.Address();
  if (!info.user.empty()) {
    std::cerr << " user " << info.user << " database " << info.database << " socket "
              << info.socket;
  }
  std::cerr << "\n    log " << entry.server->LogPath().string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);

  // Every thread inherits this mask; the signals are taken by sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    std::signal(s, SIG_DFL);  // a background job of a script starts with SIGINT ignored
    sigaddset(&stop_signals, s);
  }
  // Has to come before the first thread is made. An unblocked signal would take its default action
  // and end the process without reaching stop_all.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Out of a script's process group: a Ctrl-C meant for the service or ctest
  // must not stop the servers under it; the script stops us with SIGTERM.
  // (Started from an interactive shell we lead our group already.)
  setpgid(0, 0);
  // If the script that started us dies, stop the servers all the same.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before prctl took effect, and then no death signal would come. A
  // changed parent id shows that case.
  if (getppid() != parent) return 1;

  support::ServerOptions base;
  if (const char* password = std::getenv("VESPRIN_SERVERS_PASSWORD")) base.password = password;

  std::vector<Entry> entries;
  for (const auto& name : options.names) {
    support::ServerOptions server_options = base;
    if (!options.data_dir.empty()) server_options.data_dir = options.data_dir / name;
    if (auto port = options.ports.find(name); port != options.ports.end()) {
      server_options.port = port->second;
    }
    entries.push_back({name, support::MakeServer(name, server_options), ""});
  }

  // Every fixed port is checked before any server starts: a second run on
  // the same ports (and data) must leave the first's servers alone.
  bool ports_free = true;
  // Goes on after the first taken port, so the log names each one. A check that throws counts as
  // taken too.
  for (auto& entry : entries) {
    try {
      if (std::string taken = entry.server->FixedPortTaken(); !taken.empty()) entry.error = entry.name + ": " + taken;
    } catch (const std::exception& e) {
      entry.error = entry.name + ": " + e.what();
    }
    if (!entry.error.empty()) {
      ports_free = false;
      std::cerr << "test-servers: " << entry.error << "\n";
    }
  }
  // Without --strict the run goes on: entries with an error are skipped and their error is
  // exported for the tests.
  if (options.strict && !ports_free) {
    std::cerr << "test-servers: nothing started\n";
    return 1;
  }

  auto started = std::chrono::steady_clock::now();
  {
    // The block's end joins these threads, so servers start side by side and no error is read
    // before each start has finished. Each thread writes only its own entry, and entries does not
    // grow any more, so the references stay valid.
    std::vector<std::jthread> starting;
    for (auto& entry : entries) {
      if (!entry.error.empty()) continue;
      starting.emplace_back([&entry] {
        try {
          entry.server->Start();
        } catch (const std::exception& e) {
          entry.error = e.what();
          // An exception with an empty text would otherwise pass for a successful start.
          if (entry.error.empty()) entry.error = "failed to start";
        }
      });
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::string env;
  bool all_started = true;
  for (const auto& entry : entries) {
    if (entry.error.empty()) {
      for (const auto& [key, value] : support::EnvOf(entry.server->Info())) {
        env += "export " + key + "=" + ShellQuoted(value) + "\n";
      }
    } else {
      all_started = false;
      env += "export " + support::EnvName(entry.name) + "_ERROR=" + ShellQuoted(entry.error) + "\n";
    }
  }
  char took[32];
  std::snprintf(took, sizeof took, "%.2f", seconds);
  std::cerr << "test-servers: started in " << took << " s:\n";
  for (const auto& entry : entries) Describe(entry);

  auto stop_all = [&entries] {
    bool clean = true;
    std::vector<std::jthread> stopping;
    // char rather than bool: vector<bool> packs its elements into shared words, and the threads
    // below write neighbouring results at the same time.
    std::vector<char> results(entries.size(), 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].error.empty()) continue;
      stopping.emplace_back([&, i] { results[i] = entries[i].server->Stop() ? 1 : 0; });
    }
    // Joins the stopping threads before results is read. Leaving it to the destructors would be
    // too late, as results is destroyed before stopping.
    stopping.clear();
    for (char ok : results) clean = clean && ok != 0;
    return clean;
  };

  if (options.strict && !all_started) {
    // Servers that did start are stopped again, so a strict run leaves either the whole set or
    // none.
    stop_all();
    std::cerr << "test-servers: not every server started\n";
    return 1;
  }
  try {
    // Written before "ready" is printed, so whoever reads that line can load the addresses at
    // once.
    WriteEnvFile(options.env_file, env);
  } catch (const std::exception& e) {
    std::cerr << "test-servers: " << e.what() << "\n";
    stop_all();
    return 1;
  }

  std::cout << "ready" << std::endl;
  // The reader may go away after "ready"; nothing more goes to stdout.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);

  int signal_number = 0;
  // A stop signal that came during the start has stayed pending because of the mask, and is taken
  // here at once.
  sigwait(&stop_signals, &signal_number);
  bool clean = stop_all();
  std::cerr << "test-servers: stopped" << (clean ? "" : " (some servers had died or were killed)")
            << "\n";
  // The status is 0 only when each Stop reported success; one server that did not stop cleanly
  // makes it 1.
  return clean ? 0 : 1;
}
