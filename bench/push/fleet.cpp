/*
 * Drives a crowd of WebSocket clients against a push server and measures how long event frames
 * take to arrive. Open prepares the clients, and a few opener coroutines connect them; each
 * connected client that is not stalled then gets a read loop, which passes its frames to OnFrame.
 * Counters and latencies are kept per I/O thread and added up when Snapshot or MergedCounts is
 * called. Stalled clients connect but read nothing until StalledCut drains them to see which ones
 * the server dropped. Close ends the run: sockets first, then read loops, then threads.
 */
#include "bench/push/fleet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "service/net/asio.h"

namespace bench::push {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The I/O thread a handler runs on: each has its own counters and histogram.
thread_local int t_slot = 0;

// Aligned to 64 bytes so that two I/O threads do not write to the same cache line. The fields are
// atomic because Snapshot reads them from another thread while frames still arrive.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> warm{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::int64_t> last_ns{0};
  Histogram hist;
};

// One connection and its settings. The stream has its own strand, where the handshake, the reads
// and the closing run, so these fields need no lock. Coroutines hold references to the object, so
// it must stay at one address: the fleet keeps it behind a unique_ptr.
struct Client {
  explicit Client(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::string token;
  std::string path;
  std::string first;  // a query too long for the URL, sent as the first frame
  bool stall = false;
  bool warmed = false;  // on its strand only
};

// Percent-encodes a query value: "Bearer a+b" becomes "Bearer%20a%2Bb". The loop variable is
// unsigned because a negative char would be invalid for isalnum and would index outside kHex.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

// A steady clock has no meaning outside its own machine, so a latency is valid only if the event
// id was stamped on the same host.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// EventId(7, 1500) gives "7-1500" and WarmupId(2) gives "w2". OnFrame depends on both forms: the
// leading w marks a warm-up frame, and the digits after the dash are the send time.
std::string EventId(std::uint64_t seq, std::int64_t ns) { return std::to_string(seq) + "-" + std::to_string(ns); }
std::string WarmupId(int round) { return "w" + std::to_string(round); }

struct Fleet::Impl {
  explicit Impl(int threads) : work(asio::make_work_guard(ioc)) {
    // All slots are made before the first thread starts, since handlers index this vector without
    // a lock and it must not grow under them.
    for (int i = 0; i < threads; ++i) slots.push_back(std::make_unique<Slot>());
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([this, i] {
        t_slot = i;
        ioc.run();
      });
    }
  }

  // Declared first, destroyed last: the clients' streams go before it.
  asio::io_context ioc;
  // Keeps ioc.run() from returning while there is no work, as before the first client is opened.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::unique_ptr<Client>> clients;

  tcp::endpoint endpoint;
  std::string host_header;
  Target target;

  std::atomic<int> open{0};
  std::atomic<int> open_reading{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed{0};
  std::atomic<int> warmed{0};
  std::atomic<int> live{0};  // read loops running
  std::atomic<bool> stopping{false};
  // Makes a second Close, such as the destructor's after an explicit one, do nothing. It is a
  // plain bool, so calls to Close must not overlap.
  bool stopped = false;

  mutable std::mutex mu;
  std::string first_error;

  void NoteError(std::string text) {
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = std::move(text);
  }

  // Searches the text instead of parsing JSON, to keep the client's own cost per frame low. It
  // relies on the exact spelling without spaces, and the first "id" in the frame is taken. A frame
  // without code 200 or a complete id counts as other and is reported as an error.
  void OnFrame(Client& c, std::string_view text, std::int64_t now) {
    Slot& s = *slots[t_slot];
    const auto at = text.find("\"id\":\"");
    const auto end = at == std::string_view::npos ? at : text.find('"', at + 6);
    if (text.find("\"code\":200") == std::string_view::npos || end == std::string_view::npos) {
      s.other.fetch_add(1, std::memory_order_relaxed);
      NoteError("frame: " + std::string(text.substr(0, 200)));
      return;
    }
    const std::string_view id = text.substr(at + 6, end - at - 6);
    if (id.starts_with('w')) {
      s.warm.fetch_add(1, std::memory_order_relaxed);
      // Counts clients, not frames: a client that receives several warm-up rounds raises the
      // fleet's total once.
      if (!c.warmed) {
        c.warmed = true;
        warmed.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    const auto dash = id.find('-');
    std::int64_t sent = 0;
    if (dash == std::string_view::npos ||
        std::from_chars(id.data() + dash + 1, id.data() + id.size(), sent).ec != std::errc{}) {
      s.other.fetch_add(1, std::memory_order_relaxed);
      NoteError("frame: " + std::string(text.substr(0, 200)));
      return;
    }
    // With id "7-1500000" and now at 4000000, the latency is 2500000 ns, recorded as 2500
    // microseconds. A negative difference becomes 0, as the unsigned cast would turn it into a
    // huge value.
    const std::int64_t latency = now > sent ? now - sent : 0;
    s.hist.Record(static_cast<std::uint64_t>(latency / 1000));
    s.frames.fetch_add(1, std::memory_order_relaxed);
    s.last_ns.store(now, std::memory_order_relaxed);  // steady: only grows on a thread
  }

  // Connects, upgrades and sends the long first query if there is one. A system_error is noted and
  // returned as false, so one failing client does not end its opener.
  asio::awaitable<bool> Handshake(Client& c) {
    auto& stream = beast::get_lowest_layer(c.ws);
    websocket::response_type res;
    try {
      // Opened here and not by the connect, because the receive buffer must be set before the TCP
      // handshake, when the window scale is agreed.
      stream.socket().open(tcp::v4());
      // A client that stops reading: keep its window small, so the server's
      // side fills within a run instead of in megabytes of kernel buffers.
      if (c.stall) stream.socket().set_option(asio::socket_base::receive_buffer_size(4096));
      stream.expires_after(10s);
      co_await stream.async_connect(endpoint, asio::use_awaitable);
      // The stream's own timer covers the TCP connect alone. It must be off before the WebSocket
      // layer's timeout takes over, or the two would interfere.
      stream.expires_never();
      c.ws.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
      c.ws.set_option(websocket::stream_base::decorator([this, &c](websocket::request_type& req) {
        if (!c.token.empty()) req.set(beast::http::field::authorization, "Bearer " + c.token);
        req.set("x-request-project", target.project);
      }));
      c.ws.write_buffer_bytes(256);  // only a close frame and a long query are ever written
      c.ws.read_message_max(std::uint64_t{256} << 20);  // the selections run's values are 32 MB
      co_await c.ws.async_handshake(res, host_header, c.path, asio::use_awaitable);
      if (!c.first.empty()) {
        co_await c.ws.async_write(asio::buffer(c.first), asio::use_awaitable);
        // Swapping with an empty string releases the query's memory; clear() would keep the
        // capacity for each client.
        std::string().swap(c.first);
      }
      co_return true;
    } catch (const boost::system::system_error& e) {
      std::string text = "handshake: " + e.code().message();
      // When the server declines the upgrade, res holds its HTTP answer, so the status and the
      // start of the body explain the refusal.
      if (e.code() == websocket::error::upgrade_declined) {
        text += " (HTTP " + std::to_string(res.result_int()) + " " + res.body().substr(0, 200) + ")";
      }
      NoteError(std::move(text));
    }
    co_return false;
  }

  asio::awaitable<void> Read(Client& c) {
    try {
      for (;;) {
        c.buf.clear();
        co_await c.ws.async_read(c.buf, asio::use_awaitable);
        // Taken before the frame is examined, so the search in OnFrame does not add to the
        // latency.
        const std::int64_t now = SteadyNs();
        const auto data = c.buf.cdata();
        OnFrame(c, std::string_view(static_cast<const char*>(data.data()), data.size()), now);
      }
    } catch (const boost::system::system_error& e) {
      // Errors that follow from Close shutting the sockets are expected and are not counted as
      // lost connections.
      if (!stopping.load()) {
        closed.fetch_add(1);
        std::string why = e.code().message();
        if (e.code() == websocket::error::closed) {
          const auto& reason = c.ws.reason();
          why += " (close code " + std::to_string(reason.code);
          if (!reason.reason.empty()) why += " " + std::string(reason.reason.data(), reason.reason.size());
          why += ")";
        }
        NoteError("connection ended: " + why);
      }
    }
    live.fetch_sub(1);
  }

  // Openers share the counter next, so each index is taken by exactly one of them, and their
  // number limits the handshakes in flight. After the deadline the remaining clients are counted
  // as failed without an attempt, which lets the loop finish quickly.
  asio::awaitable<void> Opener(std::atomic<int>& next, int n, std::chrono::steady_clock::time_point deadline) {
    for (int i; (i = next.fetch_add(1)) < n;) {
      Client& c = *clients[static_cast<std::size_t>(i)];
      if (std::chrono::steady_clock::now() >= deadline) {
        failed.fetch_add(1);
        NoteError("opening took longer than its limit");
        continue;
      }
      const bool ok = co_await asio::co_spawn(c.ws.get_executor(), Handshake(c), asio::use_awaitable);
      if (!ok) {
        failed.fetch_add(1);
        continue;
      }
      open.fetch_add(1);
      if (!c.stall) {
        open_reading.fetch_add(1);
        // Raised before the loop is spawned, because Read lowers it at its end and could otherwise
        // finish first.
        live.fetch_add(1);
        asio::co_spawn(c.ws.get_executor(), Read(c), asio::detached);
      }
    }
  }
};

Fleet::Fleet(int threads) : impl_(std::make_unique<Impl>(threads)) {}

Fleet::~Fleet() { Close(); }

// Blocks until each client has either opened or failed. Name resolution comes first and throws on
// failure, before any client is made.
void Fleet::Open(const Target& target, int clients, int stall, int parallel, double limit_seconds) {
  Impl& f = *impl_;
  f.target = target;
  tcp::resolver resolver(f.ioc);
  f.endpoint = *resolver.resolve(target.host, target.port).begin();
  f.host_header = target.host + ":" + target.port;
  const std::string params = "x-request-project=" + Escape(target.project);

  f.clients.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    f.clients.push_back(std::make_unique<Client>(f.ioc));
    Client& c = *f.clients.back();
    c.stall = i < stall;
    // Tokens are dealt out in turn: with 3 tokens, client 4 gets tokens[1]. Queries are shared out
    // the same way below.
    c.token = target.tokens.empty() ? target.token : target.tokens[static_cast<std::size_t>(i) % target.tokens.size()];
    c.path = "/core/ws/" + target.kind + "?";
    if (!c.token.empty()) c.path += "token=" + Escape("Bearer " + c.token) + "&";
    c.path += params;
    const std::string& query =
        target.queries.empty() ? target.query : target.queries[static_cast<std::size_t>(i) % target.queries.size()];
    // A long one (the selections of thousands of fields) would pass the
    // server's header limit: it goes as the first frame.
    if (query.size() > 2048) {
      c.first = R"({"type":"q","data":)" + query + "}";
    } else if (!query.empty()) {
      c.path += "&query=" + Escape(query);
    }
  }
  std::atomic<int> next{0};
  // With parallel 64 and 10 clients there are 10 openers. With no clients there is still one,
  // which finds nothing to do and releases the latch.
  const int openers = std::max(1, std::min(parallel, clients));
  std::latch done(openers);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limit_seconds));
  for (int w = 0; w < openers; ++w) {
    // The completion handler also runs if an opener throws, so the wait below ends. That wait
    // keeps next and done, which are locals, alive while the openers use them.
    asio::co_spawn(f.ioc, f.Opener(next, clients, deadline), [&done](std::exception_ptr) { done.count_down(); });
  }
  done.wait();
}

// May run while frames arrive. The loads are separate, so the totals are not from a single
// instant.
Totals Fleet::Snapshot() const {
  const Impl& f = *impl_;
  Totals t;
  for (const auto& s : f.slots) {
    t.frames += s->frames.load(std::memory_order_relaxed);
    t.warm_frames += s->warm.load(std::memory_order_relaxed);
    t.other_frames += s->other.load(std::memory_order_relaxed);
    t.last_frame_ns = std::max(t.last_frame_ns, s->last_ns.load(std::memory_order_relaxed));
  }
  t.open = f.open.load();
  t.open_reading = f.open_reading.load();
  t.open_failed = f.failed.load();
  t.closed = f.closed.load();
  t.warmed = f.warmed.load();
  std::lock_guard lock(f.mu);
  t.first_error = f.first_error;
  return t;
}

std::vector<std::uint64_t> Fleet::MergedCounts() const {
  std::vector<std::uint64_t> counts(Histogram::kBuckets, 0);
  for (const auto& s : impl_->slots) {
    // The slots share one bucket layout, so adding bucket by bucket gives the counts of a single
    // histogram over all threads.
    for (int b = 0; b < Histogram::kBuckets; ++b) counts[static_cast<std::size_t>(b)] += s->hist.Count(b);
  }
  return counts;
}

// Counts the stalled clients whose connection ends within the wait. A timeout closes the socket,
// so this is a check to make once, at the end of a run.
int Fleet::StalledCut(double wait_seconds) {
  Impl& f = *impl_;
  std::atomic<int> cut{0};
  int stalled = 0;
  for (const auto& c : f.clients) stalled += c->stall ? 1 : 0;
  std::latch done(stalled);
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wait_seconds));
  for (auto& c : f.clients) {
    if (!c->stall) continue;
    asio::co_spawn(
        c->ws.get_executor(),
        [&c = *c, &cut, wait]() -> asio::awaitable<void> {
          // Raw bytes: a cut stream may end in the middle of a frame.
          auto& stream = beast::get_lowest_layer(c.ws);
          std::vector<char> chunk(64 * 1024);
          // Set once, before the loop, so the limit covers the whole drain and not each read.
          stream.expires_after(wait);
          beast::error_code ec;
          while (!ec) {
            co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          }
          // A timeout means the connection was still up after its buffered data was read; another
          // error means it had ended.
          if (ec != beast::error::timeout) cut.fetch_add(1);
        },
        [&done](std::exception_ptr) { done.count_down(); });
  }
  done.wait();
  return cut.load();
}

// Must not be called from an I/O thread, which would wait for itself in the latch or the join.
void Fleet::Close() {
  Impl& f = *impl_;
  if (f.stopped) return;
  f.stopped = true;
  f.stopping.store(true);
  // Every socket is closed before the threads stop: a client that never
  // reads has no read loop to wait for, and a close still queued when the
  // context stops would leave its socket open until the fleet is gone.
  std::latch closed(static_cast<std::ptrdiff_t>(f.clients.size()));
  for (auto& c : f.clients) {
    // Posted to the client's strand, since a socket must not be closed while a read on it is being
    // handled elsewhere. Errors are ignored: the socket may never have opened or may be closed
    // already.
    asio::post(c->ws.get_executor(), [&c = *c, &closed] {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(c.ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      closed.count_down();
    });
  }
  closed.wait();
  // Read loops end as their sockets close; give them a bounded while.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.live.load() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  f.work.reset();
  // Ends run() even if handlers are still pending after the bounded wait, so the joins cannot hang
  // on them.
  f.ioc.stop();
  for (auto& t : f.pool) t.join();
}

}  // namespace bench::push
