#include "service/web/engine/write_behind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace service::web::engine {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// A next layer whose writes stay open until the test ends them, so the test
// decides what is "in progress".
class HeldStream {
 public:
  using executor_type = net::io_context::executor_type;
  explicit HeldStream(net::io_context& ioc) : ioc_(ioc), socket_(ioc) {}
  executor_type get_executor() { return ioc_.get_executor(); }
  net::ip::tcp::socket& socket() { return socket_; }

  template <class B, class H>
  void async_read_some(const B&, H&& h) {
    net::post(ioc_, [h = std::forward<H>(h)]() mutable { h(net::error::operation_not_supported, 0); });
  }
  template <class B, class H>
  void async_write_some(const B& b, H&& h) {
    std::string data(net::buffer_size(b), '\0');
    net::buffer_copy(net::buffer(data), b);
    writes.push_back(data);
    open_ = std::move(h);
    open_size_ = data.size();
  }
  // Ends the write in progress.
  void End(error_code ec = {}) {
    auto h = std::move(open_);
    open_ = nullptr;
    h(ec, ec ? 0 : open_size_);
  }
  bool Open() const { return static_cast<bool>(open_); }

  std::vector<std::string> writes;

 private:
  net::io_context& ioc_;
  net::ip::tcp::socket socket_;
  std::function<void(error_code, std::size_t)> open_;
  std::size_t open_size_ = 0;
};

struct Fixture {
  net::io_context ioc;
  WriteBehind<HeldStream> s{HeldStream(ioc)};
  int done = 0;
  error_code last;

  void Write(const std::string& text) {
    net::async_write(s, net::buffer(text), [this](error_code ec, std::size_t) {
      ++done;
      last = ec;
    });
  }
  void Settle() {
    ioc.restart();
    ioc.poll();
  }
};

TEST(WriteBehind, WritesMadeWhileOneIsInProgressLeaveTogetherInOrder) {
  Fixture f;
  f.Write("a");
  f.Settle();
  EXPECT_EQ(f.done, 1) << "a write is reported done once accepted";
  for (const char* t : {"b", "c", "d"}) f.Write(t);
  f.Settle();
  EXPECT_EQ(f.done, 4);
  ASSERT_EQ(f.s.next_layer().writes.size(), 1u) << "a second socket write started while the first was open";
  f.s.next_layer().End();
  f.Settle();
  ASSERT_EQ(f.s.next_layer().writes.size(), 2u);
  EXPECT_EQ(f.s.next_layer().writes[0], "a");
  EXPECT_EQ(f.s.next_layer().writes[1], "bcd");

  bool flushed = false;
  f.s.async_flush([&](error_code ec) { flushed = !ec; });
  f.Settle();
  EXPECT_FALSE(flushed) << "flushed while bytes were still on their way";
  f.s.next_layer().End();
  f.Settle();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(f.s.Waiting(), 0u);
}

TEST(WriteBehind, AReaderThatDoesNotTakeHoldsTheWriterBackAtTheLimit) {
  Fixture f;
  const std::string chunk(16 * 1024, 'x');
  int offered = 0;
  // The first leaves at once and stays open; the rest wait in the buffer.
  while (f.done == offered && offered < 100) {
    f.Write(chunk);
    ++offered;
    f.Settle();
  }
  EXPECT_LT(offered, 100) << "the layer took without bound";
  EXPECT_LE(f.s.Waiting(), WriteBehind<HeldStream>::kLimit + 2 * chunk.size());
  const int held = offered;
  f.s.next_layer().End();  // the reader takes: room again
  f.Settle();
  EXPECT_EQ(f.done, held) << "the held write was not released when its bytes moved on";
}

TEST(WriteBehind, AppendedFramesJoinTheWritesAndWaitForRoomAtTheLimit) {
  Fixture f;
  f.Write("<w>");
  f.Settle();
  EXPECT_TRUE(f.s.Append({"a", "b"}));
  f.Write("<x>");  // the layer above writes between appends
  f.Settle();
  const std::string chunk(32 * 1024, 'y');
  EXPECT_TRUE(f.s.Append({chunk}));
  EXPECT_FALSE(f.s.Append({chunk})) << "beyond the limit without a word";
  bool room = false;
  f.s.async_wait_room([&](error_code ec) { room = !ec; });
  f.Settle();
  EXPECT_FALSE(room);
  f.s.next_layer().End();  // "<w>" has left; the rest is on its way
  f.Settle();
  EXPECT_FALSE(room) << "room reported while more than the limit is still on its way";
  for (int i = 0; i < 10 && f.s.next_layer().Open(); ++i) {
    f.s.next_layer().End();
    f.Settle();
  }
  EXPECT_TRUE(room);
  std::string after;
  for (std::size_t i = 1; i < f.s.next_layer().writes.size(); ++i) after += f.s.next_layer().writes[i];
  EXPECT_TRUE(after == "ab<x>" + chunk + chunk) << "appended bytes out of order: " << after.size() << " bytes, "
                                                << after.substr(0, 8);
}

TEST(WriteBehind, AFailedSocketWriteFailsTheWaitingAndEveryLaterWrite) {
  Fixture f;
  f.Write("a");
  f.Write("b");
  f.Settle();
  error_code flush_ec;
  f.s.async_flush([&](error_code ec) { flush_ec = ec; });
  f.s.next_layer().End(net::error::broken_pipe);
  f.Settle();
  EXPECT_EQ(flush_ec, net::error::broken_pipe);
  f.Write("c");
  f.Settle();
  EXPECT_EQ(f.last, net::error::broken_pipe);
  EXPECT_EQ(f.s.next_layer().writes.size(), 1u) << "bytes accepted after the failure reached the socket";
}

// The layer over a connected loopback socket with a small send buffer, and
// its peer (with a receive buffer of `peer_buffer` bytes, unless 0).
struct SocketPair {
  explicit SocketPair(int peer_buffer) {
    auto& socket = s.next_layer().socket();
    socket.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    socket.set_option(net::socket_base::send_buffer_size(4096));
    if (peer_buffer > 0) peer.set_option(net::socket_base::receive_buffer_size(peer_buffer));
  }
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor{ioc, {net::ip::address_v4::loopback(), 0}};
  net::ip::tcp::socket peer{ioc};
  WriteBehind<boost::beast::tcp_stream> s{boost::beast::tcp_stream(ioc)};
};

// Over a connected socket: what the kernel takes at once leaves without a
// write operation, the rest behind it in order; a peer gone fails the layer.
TEST(WriteBehind, OverASocketFramesLeaveInOrderPastAFullKernelBufferAndAClosedPeerFails) {
  SocketPair pair(4096);
  net::io_context& ioc = pair.ioc;
  net::ip::tcp::socket& peer = pair.peer;
  WriteBehind<boost::beast::tcp_stream>& s = pair.s;

  // Nobody reads yet: the kernel fills, then the layer holds the rest.
  std::string sent;
  const std::string chunk(1000, 'a');
  for (int i = 0; s.Waiting() == 0 && i < 10000; ++i) {
    const std::string header = "<" + std::to_string(i) + ">";
    ASSERT_TRUE(s.Append({header, chunk})) << "beyond the limit at " << i;
    sent += header + chunk;
  }
  ASSERT_GT(s.Waiting(), 0u) << "the kernel took everything: no full buffer reached";
  for (int i = 0; i < 5; ++i) {
    const std::string more = "[" + std::to_string(i) + "]";
    s.Append({more});
    sent += more;
  }
  bool flushed = false;
  s.async_flush([&](error_code ec) { flushed = !ec; });
  std::string got(sent.size(), '\0');
  error_code read_ec;
  net::async_read(peer, net::buffer(got), [&](error_code ec, std::size_t) { read_ec = ec; });
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_FALSE(read_ec) << read_ec.message();
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(got == sent) << "bytes out of order or lost";

  peer.close();
  // Writes into a closed peer fail within a few (the first may still be taken).
  ioc.restart();
  for (int i = 0; i < 100 && !s.Failed(); ++i) {
    s.Append({chunk});
    ioc.poll();
  }
  EXPECT_TRUE(s.Failed()) << "writes to a closed peer kept succeeding";
  EXPECT_FALSE(s.Append({"x"}));
}

// A frame of many pieces of a few KiB (a value of many fields) waits by
// reference, its long runs of its own bytes too: a connection that falls
// behind holds no copy of it, however many pieces it has.
TEST(WriteBehind, ThePiecesOfATextOfPiecesWaitByReferenceFromOneThreshold) {
  Fixture f;
  std::vector<std::shared_ptr<const std::string>> fields;
  TextPieces pieces;
  std::string own = "{";
  for (int i = 0; i < 100; ++i) {
    own += "\"f" + std::to_string(i) + "\":";
    fields.push_back(std::make_shared<const std::string>(kShareFrom + 100 * i, static_cast<char>('a' + i % 26)));
    pieces.Spliced.push_back({own.size(), SharedText(fields.back())});
    own += ',';
  }
  own += std::string(kShareFrom, ' ') + "}";
  pieces.Own = SharedText(std::make_shared<const std::string>(own));
  const std::string frame = "[" + pieces.Joined();
  f.s.Append("[", pieces);  // on its way (the write stays open)
  f.s.Append("[", pieces);  // waiting behind it
  // Held here, by the frame, and by each of its two waiting copies.
  for (const auto& t : fields) EXPECT_EQ(t.use_count(), 4) << t->size() << " bytes copied, not kept";
  EXPECT_EQ(pieces.Own.Owner.use_count(), 3) << "a long run of the frame's own bytes copied, not kept";
  EXPECT_EQ(f.s.Waiting(), 2 * frame.size());
  for (int i = 0; i < 10000 && f.s.next_layer().Open(); ++i) {
    f.s.next_layer().End();
    f.Settle();
  }
  std::string written;
  for (const std::string& w : f.s.next_layer().writes) written += w;
  EXPECT_TRUE(written == frame + frame) << "bytes out of order or lost";
  for (const auto& t : fields) EXPECT_EQ(t.use_count(), 2) << "the layer kept a text it had written";
}

// A large text shared by many connections waits by reference, never copied,
// between the layer's own bytes, and leaves in order with them; so do the
// shared texts of a text of pieces.
TEST(WriteBehind, SharedTextsWaitByReferenceAndLeaveInOrder) {
  SocketPair pair(0);  // the reader's own buffer as it comes
  net::io_context& ioc = pair.ioc;
  net::ip::tcp::socket& peer = pair.peer;
  WriteBehind<boost::beast::tcp_stream>& s = pair.s;

  std::vector<std::shared_ptr<const std::string>> texts;
  for (char c : {'a', 'b', 'c'}) texts.push_back(std::make_shared<const std::string>(300 * 1024, c));
  const auto small = std::make_shared<const std::string>(100, 's');  // copied: too small to share
  std::string sent;
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : texts) {
      const std::string head = "<" + std::to_string(round) + ">";
      s.Append(head, SharedText(t));
      sent += head + *t;
      s.Append({"|"});
      sent += "|";
    }
    s.Append("(", SharedText(small));
    sent += "(" + *small;
    // A text of pieces: its own bytes around shared texts, large and small.
    TextPieces pieces;
    pieces.Own = SharedText(std::make_shared<const std::string>("{:,;}"));
    pieces.Spliced = {{1, SharedText(texts[round])},
                      {2, SharedText(small)},
                      {3, SharedText(texts[(round + 1) % 3])},
                      {3, SharedText(small)}};
    s.Append("[", pieces);
    sent += "[" + pieces.Joined();
  }
  ASSERT_GT(s.Waiting(), 2 * texts[0]->size()) << "the kernel took most of it: nothing waited";
  for (const auto& t : texts) EXPECT_GT(t.use_count(), 1) << "a waiting shared text was copied, not kept";
  EXPECT_EQ(small.use_count(), 1) << "a small text is copied, not kept";

  bool flushed = false;
  s.async_flush([&](error_code ec) { flushed = !ec; });
  std::string got(sent.size(), '\0');
  error_code read_ec;
  // Read in pieces, so that the layer's writes end part-way through texts.
  std::size_t at = 0;
  std::function<void()> read = [&] {
    const std::size_t n = std::min<std::size_t>(70001, got.size() - at);
    if (n == 0) return;
    peer.async_read_some(net::buffer(got.data() + at, n), [&](error_code ec, std::size_t k) {
      read_ec = ec;
      at += k;
      if (!ec) read();
    });
  };
  read();
  ioc.run_for(std::chrono::seconds(20));
  ASSERT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(at, sent.size()) << "bytes lost";
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(got == sent) << "bytes out of order or lost";
  for (const auto& t : texts) EXPECT_EQ(t.use_count(), 1) << "the layer kept a text it had written";
}

}  // namespace
}  // namespace service::web::engine
