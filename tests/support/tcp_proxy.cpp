/*
 * Accepts clients on a loopback port, opens one connection to the server for each, and copies
 * bytes both ways on two threads per pair. Requests carries the client's bytes and looks for the
 * armed marker; on a match it puts a byte budget on the shared Link, which Answers counts down and
 * ends the pair at zero. The arm and the lists of links and threads are guarded by mu_, while
 * flags and counters are atomic. A running pair's sockets are closed only in the destructor, after
 * its threads are joined, so no thread can meet a reused descriptor.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace tests::support {

// One client connection and the proxy's connection to the server for it.
// `cut_left` is set before the marked request goes on to the server, so
// every byte of the server's that follows belongs to its answer (clients of
// these servers send their next request once an answer is whole).
struct TcpProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<std::int64_t> cut_left{-1};  // -1: no cut due
  std::atomic<bool> drop_answers{false};
};

void TcpProxy::Connection::ToServer(std::string_view bytes) const {
  ::send(link_.server, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TcpProxy::Connection::DropAnswers() const { link_.drop_answers = true; }

void TcpProxy::Connection::CutClient() const { ::shutdown(link_.client, SHUT_RDWR); }

TcpProxy::TcpProxy(std::string host, int port, Interception interception)
    : host_(std::move(host)), server_port_(port), interception_(std::move(interception)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back for Port().
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("proxy: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  accepting_ = std::thread([this] { Accept(); });
}

TcpProxy::~TcpProxy() {
  // Set before the shutdown wakes Accept. Once that thread is joined nothing adds to pipes_ or
  // links_, so they can be walked below without the lock.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mu_);
    for (const auto& link : links_) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
    }
  }
  for (std::thread& t : pipes_) t.join();
  for (const auto& link : links_) {
    ::close(link->client);
    ::close(link->server);
  }
}

void TcpProxy::CutAnswer(std::string marker, std::size_t bytes) {
  // TakeArm reads an empty marker_ as "nothing armed", so an empty marker could never be met.
  if (marker.empty() || bytes == 0) throw std::invalid_argument("proxy: a cut needs a marker and a byte");
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  cut_bytes_ = bytes;
}

void TcpProxy::Accept() {
  for (;;) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;  // shut down
    if (refusing_) {
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    std::lock_guard lock(mu_);
    // The destructor may have begun while connect was under way. This pair is not in links_ yet,
    // so nobody else would close it.
    if (stopping_) {
      ::close(client);
      ::close(server);
      return;
    }
    links_.push_back(link);
    pipes_.emplace_back([this, link] { Requests(link); });
    pipes_.emplace_back([this, link] { Answers(link); });
  }
}

bool TcpProxy::TakeArm(const std::string& seen, std::size_t& bytes) {
  std::lock_guard lock(mu_);
  if (marker_.empty() || seen.find(marker_) == std::string::npos) return false;
  bytes = cut_bytes_;
  // Clearing under the same lock as the search gives the arm to one connection only, even when two
  // see the marker at once.
  marker_.clear();
  return true;
}

void TcpProxy::Requests(const std::shared_ptr<Link>& link) {
  char buffer[16384];
  std::string seen;  // the end of what came before, for a marker split between two reads
  for (;;) {
    const ssize_t n = ::recv(link->client, buffer, sizeof(buffer), 0);
    if (n <= 0 || stopping_) break;
    if (interception_ && interception_(Connection(*link), std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    std::size_t bytes = 0;
    if (TakeArm(seen, bytes)) {
      link->cut_left = static_cast<std::int64_t>(bytes);
      seen.clear();
    }
    // A 300-byte text loses its first 44 bytes here. A split marker is still found if at most 256
    // bytes of it came in earlier reads.
    if (seen.size() > 256) seen.erase(0, seen.size() - 256);
    if (::send(link->server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(link->server, SHUT_WR);
}

void TcpProxy::Answers(const std::shared_ptr<Link>& link) {
  char buffer[16384];
  for (;;) {
    const int pace = pace_;
    const ssize_t n = ::recv(link->server, buffer, pace > 0 ? std::min<std::size_t>(pace, sizeof(buffer)) : sizeof(buffer), 0);
    if (n <= 0 || stopping_ || link->drop_answers) break;
    std::int64_t pass = n;
    const std::int64_t left = link->cut_left;
    // With a cut after 10 bytes and two reads of 6, the first passes 6 and leaves 4; the second
    // passes 4, leaves 0 and ends the pair.
    if (left >= 0) pass = std::min(pass, left);
    if (pass > 0 && ::send(link->client, buffer, static_cast<std::size_t>(pass), MSG_NOSIGNAL) != pass) break;
    if (left >= 0) {
      link->cut_left = left - pass;
      if (left - pass == 0) {
        ++cuts_;
        ::shutdown(link->client, SHUT_RDWR);
        ::shutdown(link->server, SHUT_RDWR);
        return;
      }
    }
    // Ten waits of 100 ms make the second that one paced read stands for; in slices, a stop is
    // noticed within about one of them.
    for (int i = 0; pace > 0 && i < 10 && !stopping_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace itself
    }
  }
  ::shutdown(link->client, SHUT_WR);
}

}  // namespace tests::support
