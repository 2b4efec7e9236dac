// A database address that accepts connections and never answers: opening a
// connection gives up after the dial timeout with the connection error, at
// start-up and when the pool opens one later, instead of waiting for ever.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/gormdb/driver.h"
#include "service/gormdb/pool.h"
#include "tests/gormdb/helpers.h"

namespace gormdb_test {
namespace {

using service::context::Background;

// Accepts every connection on a loopback port and keeps it open, silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        std::lock_guard lock(mutex_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accepter
    accepter_.join();
    ::close(fd_);
    Hangup();
  }
  int Port() const { return port_; }
  std::size_t Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_.size() + hung_up_;
  }
  // Closes the accepted connections: a client still waiting on one sees the
  // end of the stream.
  void Hangup() {
    std::lock_guard lock(mutex_);
    for (int c : accepted_) ::close(c);
    hung_up_ += accepted_.size();
    accepted_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::size_t hung_up_ = 0;
};

// The text of what `open` throws. Bounded: an open still waiting after a
// minute is a failure, and the listener then hangs up to end it.
std::string FailureOf(SilentListener& silent, const std::function<void()>& open) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = result->get_future();
  std::thread opener([open, result] {
    try {
      open();
      result->set_value("");
    } catch (const std::exception& e) {
      result->set_value(e.what());
    }
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the open was still waiting on the silent server after 60 s";
    silent.Hangup();
  }
  opener.join();
  return done.get();
}

class SilentServer : public OnServer {
 protected:
  bool Postgres() const { return std::string(GetParam()) == "postgres"; }
  // The section of the test server, at `port` when given.
  gormdb::DBConfig At(int port = 0) const {
    gormdb::DBConfig c = Section(*server_);
    if (port != 0) c.Postgres.Port = c.MySQL.Port = port;
    return c;
  }
  // One connection of the section, as the client opens it.
  std::unique_ptr<gormdb::Conn> Dial(const gormdb::DBConfig& c) const {
    if (Postgres()) return gormdb::DialPostgres(c.Postgres.DSN());
    return gormdb::DialMySQL(gormdb::ParseMySQLDSN(c.MySQL.DSN()));
  }
};

TEST_P(SilentServer, StartUpGivesUpAfterTheDialTimeout) {
  SilentListener silent;
  const std::string text = FailureOf(silent, [&] { gormdb::NewDB(At(silent.Port())); });
  EXPECT_EQ(text.rfind("初始化数据库错误:", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("初始化数据库错误:").size()) << "no connection error";
  EXPECT_GE(silent.Accepted(), 1u) << "the silent server was never reached";
}

TEST_P(SilentServer, APoolRefillGivesUpAfterTheDialTimeout) {
  SilentListener silent;
  std::atomic<bool> mute{false};
  auto pool = std::make_shared<gormdb::Pool>([&](const service::context::Context&) { return Dial(mute ? At(silent.Port()) : At()); });
  pool->SetMaxIdleConns(0);  // every call opens a connection
  { gormdb::Pool::Lease first = pool->Get(Background()); }

  mute = true;
  const std::string text = FailureOf(silent, [&] { gormdb::Pool::Lease lease = pool->Get(Background()); });
  EXPECT_FALSE(text.empty()) << "a connection to the silent server was lent";
  EXPECT_GE(silent.Accepted(), 1u) << "the silent server was never reached";
  if (Postgres()) {
    EXPECT_NE(text.find("failed to connect to postgres"), std::string::npos) << text;
  }

  mute = false;
  { gormdb::Pool::Lease again = pool->Get(Background()); }
  EXPECT_EQ(pool->Stat().open, 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentServer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
