#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tests::support {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in LoopbackAddress(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return address;
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits for `events` on `fd` until `deadline`; false on timeout.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait_for{fd, events, 0};
    int n = poll(&wait_for, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) throw SystemError("poll");
  }
}

// The lowest port the kernel hands out as the source port of an outgoing
// connection; a port above it may be taken by one before its server binds it.
int EphemeralLow() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool Bindable(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) throw SystemError("socket");
  sockaddr_in address = LoopbackAddress("127.0.0.1", port);
  return bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The socket inodes of the listeners on `port` in /proc/net/tcp and tcp6.
std::set<std::string> ListenerInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool PortTaken(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) throw SystemError("socket");
  int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = LoopbackAddress("127.0.0.1", port);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return false;
  if (errno == EADDRINUSE) return true;
  throw SystemError("bind 127.0.0.1:" + std::to_string(port));
}

std::string PortHolder(int port) {
  const std::set<std::string> inodes = ListenerInodes(port);
  if (inodes.empty()) return "";
  namespace fs = std::filesystem;
  // Processes come and go while we look: every step takes an error code.
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
      std::string name;
      std::ifstream comm(process->path() / "comm");
      std::getline(comm, name);
      return (name.empty() ? "a process" : name) + " (pid " + pid + ")";
    }
  }
  return "";
}

int FreePort() {
  // Servers of one run start side by side: a port handed out once is not
  // handed out again, or two of them could pick it before either binds it
  // (and the loser's probe would find the winner answering).
  static std::mutex mutex;
  static std::set<int> handed_out;
  std::lock_guard lock(mutex);
  // Below the ephemeral range when there is room, so that no outgoing
  // connection of a parallel test takes the port before the server binds it.
  const int first = 10000;
  const int last = EphemeralLow() - 1;
  if (last - first >= 1000) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(random);
      if (!handed_out.contains(port) && Bindable(port)) {
        handed_out.insert(port);
        return port;
      }
    }
  }
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) throw SystemError("socket");
  sockaddr_in address = LoopbackAddress("127.0.0.1", 0);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw SystemError("bind 127.0.0.1:0");
  }
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SystemError("getsockname");
  }
  return ntohs(address.sin_port);
}

std::string Exchange(const std::string& host, int port, std::string_view request,
                     const std::function<bool(std::string_view)>& complete,
                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string target = host + ":" + std::to_string(port);
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) throw SystemError("socket");
  sockaddr_in address = LoopbackAddress(host, port);
  if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw SystemError("connect " + target);
    if (!WaitFor(socket.fd(), POLLOUT, deadline)) {
      throw std::runtime_error("connect " + target + ": timed out");
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      throw SystemError("connect " + target);
    }
  }
  while (!request.empty()) {
    if (!WaitFor(socket.fd(), POLLOUT, deadline)) return "";
    ssize_t n = send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw SystemError("send to " + target);
    }
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buffer[4096];
  while (!complete(reply)) {
    if (!WaitFor(socket.fd(), POLLIN, deadline)) break;
    ssize_t n = recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;  // a reset: whatever arrived is the answer
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace tests::support
