// A TCP peer on loopback in front of a server, as a bad network would leave
// the way between them: it passes what each side sends, the server's bytes
// at a pace when asked, and ends a connection a given number of bytes into
// the server's answer to a request that holds a marker (a connection lost
// mid-answer, after the server has done what was asked). A test can also take
// a client's bytes into its own hands (an interception) and refuse new
// connections for a while.
//
// Threads: one accepting, two per connection passing bytes; every call is
// safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tests::support {

class TcpProxy {
 private:
  struct Link;

 public:
  // One connection, as an interception sees it.
  class Connection {
   public:
    // Sends bytes on to the server, as the proxy would have.
    void ToServer(std::string_view bytes) const;
    // The server's bytes from now on are dropped, and the client's side ends
    // at the first of them.
    void DropAnswers() const;
    // Ends the client's side, both ways.
    void CutClient() const;

   private:
    friend class TcpProxy;
    explicit Connection(Link& link) : link_(link) {}
    Link& link_;
  };
  // Called on a connection's thread with each read of the client's bytes
  // before they go on; true when it took them: they are not passed on, and
  // no more of the client's bytes are.
  using Interception = std::function<bool(const Connection&, std::string_view bytes)>;

  // Listens on a free loopback port; throws std::runtime_error when it cannot.
  TcpProxy(std::string host, int port, Interception interception = {});
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // The server's bytes go on at most `bytes_per_second` a second (0: at once).
  void Pace(int bytes_per_second) { pace_ = bytes_per_second; }

  // The next request, of any connection, whose bytes hold `marker`: its
  // connection ends, both ways, once `bytes` (at least 1) of the server's
  // answer to it have reached the client. One request per call; a later
  // call replaces one not met yet.
  void CutAnswer(std::string marker, std::size_t bytes);

  // How many connections were cut so far.
  int Cuts() const { return cuts_; }

  // While set, a new connection is closed as soon as it is accepted.
  void Refuse(bool refuse) { refusing_ = refuse; }

 private:
  void Accept();
  void Requests(const std::shared_ptr<Link>& link);
  void Answers(const std::shared_ptr<Link>& link);
  // Whether `seen` (the end of what the client sent before and this read)
  // holds the armed marker; takes the arm then.
  bool TakeArm(const std::string& seen, std::size_t& bytes);

  const std::string host_;
  const int server_port_;
  const Interception interception_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> pace_{0};
  std::atomic<int> cuts_{0};
  std::mutex mu_;  // the arm, links_, pipes_
  std::string marker_;
  std::size_t cut_bytes_ = 0;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> pipes_;
  std::thread accepting_;
};

}  // namespace tests::support
