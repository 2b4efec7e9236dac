/*
 * Serves plain-text views of the running process, read from /proc/self, under the group it is
 * given. RegisterPprof wraps each view in Guarded, which checks the client address and only then
 * calls the function that produces the text. Nothing is cached, so each accepted request reads the
 * current state.
 */
#include "service/app/pprof.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "service/app/http_server.h"

namespace service::app {

namespace {

// Reads to the end of the stream instead of asking for a size, since files in /proc commonly
// report 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

// One line per thread: id, name and state (from its status file).
std::string Threads() {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  std::vector<std::string> ids;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
  }
  closedir(dir);
  // The count comes from the listing. A thread that ends before its status is read still gets a
  // line, with name and state empty.
  out = "threads: " + std::to_string(ids.size()) + "\n";
  for (const std::string& id : ids) {
    std::string name;
    std::string state;
    std::istringstream status(ReadFile("/proc/self/task/" + id + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      // 6 is the length of "State:", so "State:\tS (sleeping)" gives "S (sleeping)".
      if (line.starts_with("State:")) state = line.substr(line.find_first_not_of(" \t", 6));
    }
    out += id + "\t" + name + "\t" + state + "\n";
  }
  return out;
}

HandlerFunc Guarded(std::string allowed_host, std::function<std::string()> body) {
  return [allowed_host = std::move(allowed_host), body = std::move(body)](RequestContext& c) {
    const std::string& ip = c.ClientIP();
    if (!IsLoopback(ip) && (allowed_host.empty() || ip != allowed_host)) {
      NoRouteReply(c);
      return;
    }
    c.Data(200, "text/plain; charset=utf-8", body());
    c.Abort();
  };
}

}  // namespace

void RegisterPprof(web::engine::RouterGroup group, std::string allowed_host) {
  const std::string base = group.BasePath();
  // base is captured by value because the handler runs long after this function has returned.
  group.GET("/", Guarded(allowed_host, [base] {
              std::string out = "profiles:\n";
              for (const char* name : {"status", "threads", "limits", "maps", "cmdline"}) {
                out += base + "/" + name + "\n";
              }
              return out;
            }));
  group.GET("/status", Guarded(allowed_host, [] { return ReadFile("/proc/self/status"); }));
  group.GET("/threads", Guarded(allowed_host, Threads));
  group.GET("/limits", Guarded(allowed_host, [] { return ReadFile("/proc/self/limits"); }));
  group.GET("/maps", Guarded(allowed_host, [] { return ReadFile("/proc/self/maps"); }));
  group.GET("/cmdline", Guarded(allowed_host, [] {
              // The kernel ends each argument with a null byte; as spaces, they make the command
              // line readable as text.
              std::string text = ReadFile("/proc/self/cmdline");
              for (char& ch : text) {
                if (ch == '\0') ch = ' ';
              }
              return text;
            }));
}

}  // namespace service::app
