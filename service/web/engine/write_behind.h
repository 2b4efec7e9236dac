// A stream layer that gathers the writes made while one is on its way into
// a single socket write. A server that pushes many small websocket frames to
// a client that has fallen behind then sends them in one system call instead
// of one each, and the client reads them in one too; a client that keeps up
// sees every frame at once, as without the layer.
//
// A write is accepted into the layer's buffer and reported done at once
// (through the stream's executor); the layer writes the buffer to the next
// layer in the background, one socket write at a time. When no write is on
// its way, the bytes first go to the socket itself without waiting (what the
// kernel takes needs no write operation and no completion: the common case
// of a client that keeps up); only the rest goes the background way. Once `limit` bytes
// wait, the next write is reported done only when they have left, so a
// client that stops reading holds back its writer instead of the layer
// growing. A failed socket write fails every later write with its error.
// Flush waits until everything accepted has left (or failed). A large
// frame shared by many connections (one text for every subscriber of a
// value) is kept by reference while it waits, never copied per connection.
//
// Threads: as the next layer; every operation on the connection's strand.
// Reads go straight to the next layer.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/net/asio.h"
#include "service/web/engine/text_pieces.h"

namespace service::web::engine {

template <class NextLayer>
class WriteBehind {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  static constexpr std::size_t kLimit = 64 * 1024;

  template <class Arg>
    requires(!std::is_same_v<std::remove_cvref_t<Arg>, WriteBehind>)
  explicit WriteBehind(Arg&& arg) : core_(std::make_shared<Core>(std::forward<Arg>(arg))) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // A socket write in progress keeps the buffers alive; closing the socket
  // ends it.
  ~WriteBehind() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(core_->next).socket().close(ec);
  }

  next_layer_type& next_layer() { return core_->next; }
  const next_layer_type& next_layer() const { return core_->next; }
  executor_type get_executor() noexcept { return core_->next.get_executor(); }

  // Bytes accepted and not yet written to the next layer.
  std::size_t Waiting() const { return core_->Waiting(); }
  // The error of the socket write that failed; none while writes succeed.
  boost::system::error_code Failed() const { return core_->failed; }

  // Takes the bytes of `parts` as one write, without a write's completion
  // round: the way to add whole frames the layer above did not make (only
  // between its writes, which the layer always takes whole). False when the
  // bytes are beyond the limit: they are taken all the same, and the caller
  // waits with async_wait_room before adding more. Nothing is taken after a
  // failure (Failed()).
  bool Append(std::initializer_list<std::string_view> parts) {
    if (core_->failed) return false;
    std::size_t sent = 0;
    if (!core_->writing && core_->pending.empty()) {
      // Nothing in the way: straight to the socket, no copy.
      std::array<iovec, kMaxParts> iov{};
      std::size_t n = 0;
      for (std::string_view p : parts) {
        if (n == kMaxParts) break;
        iov[n++] = {const_cast<char*>(p.data()), p.size()};
      }
      if (n == parts.size()) sent = core_->SendNow(iov.data(), n);
      if (core_->failed) return false;
    }
    for (std::string_view p : parts) {
      const std::size_t skip = std::min(sent, p.size());
      sent -= skip;
      core_->pending.Append(p.substr(skip));
    }
    return Core::Took(core_);
  }

  // The same for `head` followed by the shared text `body`: what the socket
  // does not take at once waits as a reference to `body` (which it keeps
  // alive), unless it is small enough to copy. Only a reference kept copies
  // the pointer: a small frame costs no count of its owners, which every
  // connection's thread would change on one cache line.
  bool Append(std::string_view head, const SharedText& body) {
    if (core_->failed) return false;
    std::string_view rest = body.View;
    std::size_t sent = 0;
    if (!core_->writing && core_->pending.empty()) {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(rest.data()), rest.size()}};
      sent = core_->SendNow(iov, 2);
      if (core_->failed) return false;
    }
    const std::size_t skip = std::min(sent, head.size());
    core_->pending.Append(head.substr(skip));
    rest.remove_prefix(sent - skip);
    core_->pending.Keep(rest, body);
    return Core::Took(core_);
  }

  // The same for `head` followed by `body`: what the socket does not take at
  // once waits as references to its long pieces, its own bytes' runs as its
  // shared texts (their owners kept alive), and as a copy of the short ones.
  bool Append(std::string_view head, const TextPieces& body) {
    if (core_->failed) return false;
    std::size_t sent = 0;
    if (!core_->writing && core_->pending.empty()) {
      std::array<iovec, kMaxPieces> iov{};
      std::size_t n = 0;
      iov[n++] = {const_cast<char*>(head.data()), head.size()};
      body.Each([&](std::string_view view, const SharedText&) {
        if (n < kMaxPieces) iov[n++] = {const_cast<char*>(view.data()), view.size()};
      });
      sent = core_->SendNow(iov.data(), n);
      if (core_->failed) return false;
    }
    const std::size_t head_sent = std::min(sent, head.size());
    sent -= head_sent;
    core_->pending.Append(head.substr(head_sent));
    body.Each([&](std::string_view view, const SharedText& owner) {
      const std::size_t skip = std::min(sent, view.size());
      sent -= skip;
      core_->pending.Keep(view.substr(skip), owner);
    });
    return Core::Took(core_);
  }

  // Completes when the bytes waiting are within the limit again, or with the
  // error of the write that failed.
  template <class Handler>
  auto async_wait_room(Handler&& handler) {
    return WaitUntil(&Core::room, kLimit, std::forward<Handler>(handler));
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return core_->next.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [core = core_](auto h, const ConstBufferSequence& b) {
          if (core->failed) {
            core->Post(std::move(h), core->failed, std::size_t{0});
            return;
          }
          const std::size_t n = boost::asio::buffer_size(b);
          std::string& own = core->pending.own;
          const std::size_t at = own.size();
          own.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(own.data() + at, n), b);
          if (!Core::Took(core)) {
            core->held = {std::make_unique<Held<decltype(h)>>(std::move(h), n), kLimit};
            return;
          }
          core->Post(std::move(h), core->failed, core->failed ? std::size_t{0} : n);
        },
        handler, buffers);
  }

  // Completes when every byte accepted so far was written, or with the error
  // of the write that failed.
  template <class Handler>
  auto async_flush(Handler&& handler) {
    return WaitUntil(&Core::flushed, 0, std::forward<Handler>(handler));
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Run(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Held final : Waiter {
    Held(H h, std::size_t n) : handler(std::move(h)), size(n) {}
    void Run(boost::system::error_code ec) override { std::move(handler)(ec, ec ? std::size_t{0} : size); }
    H handler;
    std::size_t size;
  };
  template <class H>
  struct Signal final : Waiter {
    explicit Signal(H h) : handler(std::move(h)) {}
    void Run(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  // A handler waiting until at most `at_most` bytes wait (or a failure).
  struct Slot {
    std::unique_ptr<Waiter> waiter;
    std::size_t at_most = 0;
  };

  // Bytes to send, in order: bytes of the layer's own, with shared texts
  // spliced in between them (TextPieces' shape, kept while it is sent).
  struct Bytes {
    std::string own;
    std::vector<TextPieces::Shared> shared;
    std::size_t shared_bytes = 0;

    std::size_t size() const { return own.size() + shared_bytes; }
    bool empty() const { return own.empty() && shared.empty(); }
    void Append(std::string_view b) { own.append(b); }
    // `part` of `owner`'s bytes: by reference when it is long, else copied.
    void Keep(std::string_view part, const SharedText& owner) {
      if (part.size() < kShareFrom) {
        own.append(part);
        return;
      }
      shared_bytes += part.size();
      shared.push_back({own.size(), SharedText(owner, part)});
    }
    // The first pieces in order, at most `max`; how many.
    std::size_t Gather(iovec* iov, std::size_t max) const {
      std::size_t n = 0;
      std::size_t pos = 0;
      for (const TextPieces::Shared& s : shared) {
        if (s.At > pos && n < max) iov[n++] = {const_cast<char*>(own.data() + pos), s.At - pos};
        pos = s.At;
        if (n < max) iov[n++] = {const_cast<char*>(s.Text.View.data()), s.Text.View.size()};
      }
      if (own.size() > pos && n < max) iov[n++] = {const_cast<char*>(own.data() + pos), own.size() - pos};
      return n;
    }
    // Drops the first `n` bytes (sent).
    void Consume(std::size_t n) {
      if (shared.empty()) {
        own.erase(0, n);
        return;
      }
      std::size_t pos = 0;   // own bytes dropped
      std::size_t done = 0;  // shared texts dropped
      while (n > 0) {
        const std::size_t end = done < shared.size() ? shared[done].At : own.size();
        const std::size_t d = std::min(n, end - pos);
        pos += d;
        n -= d;
        if (n == 0 || done == shared.size()) break;
        std::string_view& view = shared[done].Text.View;
        const std::size_t e = std::min(n, view.size());
        view.remove_prefix(e);
        shared_bytes -= e;
        n -= e;
        if (!view.empty()) break;
        ++done;
      }
      own.erase(0, pos);
      shared.erase(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(done));
      for (TextPieces::Shared& s : shared) s.At -= pos;
      if (shared.empty()) std::vector<TextPieces::Shared>().swap(shared);
    }
    void Clear() {
      own.clear();
      std::vector<TextPieces::Shared>().swap(shared);
      shared_bytes = 0;
    }
    void Swap(Bytes& o) {
      own.swap(o.own);
      shared.swap(o.shared);
      std::swap(shared_bytes, o.shared_bytes);
    }
    // A buffer grown by a burst is not kept by an idle connection.
    void Trim() {
      if (own.empty() && own.capacity() > kKeptCapacity) std::string().swap(own);
    }
  };

  struct Core;

  template <class Handler>
  auto WaitUntil(Slot Core::*slot, std::size_t at_most, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
        [core = core_, slot, at_most](auto h) {
          if (core->failed || core->Waiting() <= at_most) {
            core->Post(std::move(h), core->failed);
            return;
          }
          (*core).*slot = {std::make_unique<Signal<decltype(h)>>(std::move(h)), at_most};
        },
        handler);
  }

  struct Core {
    template <class Arg>
    explicit Core(Arg&& arg) : next(std::forward<Arg>(arg)) {}

    std::size_t Waiting() const { return pending.size() + inflight.size(); }

    // Completes a handler later, never inside the call that started it.
    template <class H, class... A>
    void Post(H h, A... args) {
      boost::asio::post(next.get_executor(), boost::beast::bind_front_handler(std::move(h), args...));
    }

    // Starts a socket write for bytes just taken; whether the bytes waiting
    // are within the limit.
    static bool Took(const std::shared_ptr<Core>& core) {
      StartWrite(core);
      return core->Waiting() <= kLimit;
    }

    // Runs the slot's handler once its condition holds.
    void Release(Slot& slot) {
      if (!slot.waiter || !(failed || Waiting() <= slot.at_most)) return;
      std::unique_ptr<Waiter> w = std::move(slot.waiter);
      w->Run(failed);
    }

    // Writes what the socket takes now without waiting (a socket that is not
    // open takes nothing here; its write fails on the way below). A hard
    // error fails the layer. Bytes sent.
    std::size_t SendNow(const iovec* iov, std::size_t n) {
      auto& socket = boost::beast::get_lowest_layer(next).socket();
      if (!socket.is_open()) return 0;
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = n;
      for (;;) {
        const ssize_t r = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          failed = boost::system::error_code(errno, boost::asio::error::get_system_category());
          pending.Clear();
        }
        return 0;
      }
    }

    static void StartWrite(const std::shared_ptr<Core>& core) {
      if (core->writing || core->pending.empty()) return;
      // A socket that keeps up takes the bytes at once: no write operation,
      // no completion to run.
      std::array<iovec, kMaxParts> iov{};
      const std::size_t sent = core->SendNow(iov.data(), core->pending.Gather(iov.data(), iov.size()));
      if (core->failed) return;
      core->pending.Consume(sent);
      if (core->pending.empty()) {
        core->pending.Trim();
        return;
      }
      core->writing = true;
      core->inflight.Swap(core->pending);
      if (core->inflight.shared.empty()) {
        boost::asio::async_write(core->next, boost::asio::buffer(core->inflight.own),
                                 [core](const boost::system::error_code& ec, std::size_t) { Written(core, ec); });
        return;
      }
      std::vector<iovec> pieces(2 * core->inflight.shared.size() + 1);
      pieces.resize(core->inflight.Gather(pieces.data(), pieces.size()));
      std::vector<boost::asio::const_buffer> buffers;
      buffers.reserve(pieces.size());
      for (const iovec& p : pieces) buffers.emplace_back(p.iov_base, p.iov_len);
      boost::asio::async_write(core->next, buffers,
                               [core](const boost::system::error_code& ec, std::size_t) { Written(core, ec); });
    }

    static void Written(const std::shared_ptr<Core>& core, const boost::system::error_code& ec) {
      core->writing = false;
      core->inflight.Clear();
      core->inflight.Trim();
      if (ec && !core->failed) {
        core->failed = ec;
        core->pending.Clear();
      }
      StartWrite(core);
      core->Release(core->held);
      core->Release(core->room);
      core->Release(core->flushed);
    }

    NextLayer next;
    Bytes pending;   // accepted while a write is in progress
    Bytes inflight;  // being written
    bool writing = false;
    boost::system::error_code failed;
    Slot held;     // a write waiting for room
    Slot room;     // an Append caller waiting for room
    Slot flushed;  // a flush waiting for the end
  };

  static constexpr std::size_t kKeptCapacity = 4096;
  static constexpr std::size_t kMaxParts = 8;  // pieces of one send without a write operation
  static constexpr std::size_t kMaxPieces = 64;  // the same for a text of pieces (the rest waits)

  std::shared_ptr<Core> core_;
};

// Closing a websocket tears down the socket under the layer.
template <class NextLayer>
void teardown(boost::beast::role_type role, WriteBehind<NextLayer>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBehind<NextLayer>& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace service::web::engine
