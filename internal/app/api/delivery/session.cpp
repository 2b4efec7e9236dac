#include "internal/app/api/delivery/session.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/lanes/token_batcher.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/web/engine/text_frame.h"

namespace app::api {

namespace beast = boost::beast;
namespace entity = app::model::entity;
namespace logger = service::logger;
using service::fmtx::Sprintf;

// A fan-out offers one value to every connection of a registry on its own
// thread. Posting each wake-up to its connection's strand from there costs a
// strand lock, an operation and a lock of the I/O context's scheduler per
// connection, all on that one thread; instead the wake-ups of one context
// gather here, and the context's own thread hands them to the strands (one
// cross-thread post per context and burst).
class Session::WakeBatch : public asio::detail::execution_context_service_base<Session::WakeBatch> {
 public:
  // Made through use_service on an io_context only.
  explicit WakeBatch(asio::execution_context& ctx)
      : execution_context_service_base(ctx), ioc_(static_cast<asio::io_context&>(ctx)) {}

  void Add(std::weak_ptr<Session> s) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(s));
      post = !posted_;
      posted_ = true;
    }
    if (post) asio::post(ioc_.get_executor(), [this] { Drain(); });
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    pending_.clear();
  }

 private:
  // On the context's thread.
  void Drain() {
    {
      std::lock_guard lock(mu_);
      draining_.swap(pending_);
      posted_ = false;
    }
    // Each I/O context is run by one thread alone (websocket_conn.h), so a
    // plain handler of it excludes every strand on it as well as a strand's
    // own turn would: the sessions are resumed here at once, without a trip
    // through each strand's queue and its lock.
    for (std::weak_ptr<Session>& w : draining_) {
      if (std::shared_ptr<Session> self = w.lock()) {
        self->wake_pending_ = true;
        self->ResumeWaiter(/*at_once=*/true);
      }
    }
    draining_.clear();  // the capacity stays for the next burst
  }

  asio::io_context& ioc_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> pending_;
  bool posted_ = false;
  std::vector<std::weak_ptr<Session>> draining_;  // the context's thread only
};

Session::Session(std::shared_ptr<service::web::engine::WebsocketConn> conn, std::shared_ptr<TokenBatcher> tokens,
                 std::chrono::milliseconds write_timeout)
    : conn_(std::move(conn)),
      tokens_(std::move(tokens)),
      write_timeout_(write_timeout),
      strand_(conn_->Stream.get_executor()) {
  if (const auto* typed = strand_.target<IoStrand>()) {
    typed_strand_ = *typed;
    batch_ = &asio::use_service<WakeBatch>(typed_strand_->get_inner_executor().context());
  }
  auto [ctx, cancel] = conn_->Ctx.WithCancel();
  Ctx = std::move(ctx);
  cancel_ = std::move(cancel);
}

Session::~Session() {
  if (cancel_) cancel_();
  // However it ended (its client closed, a reset, a cut): what its buffers
  // and queue took goes back once they are gone. A storm of ends asks for
  // one trim, not one each.
  HandBackSoon();
}

void Session::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(conn_->Stream).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Session::Close() {
  if (cancel_) cancel_();
  CloseSocket();
  if (write_guard_) write_guard_->cancel();
}

void Session::GuardWrite() {
  if (guard_armed_) return;
  guard_armed_ = true;
  if (!write_guard_) write_guard_ = std::make_unique<asio::steady_timer>(strand_);
  write_guard_->expires_at(write_started_ + write_timeout_);
  write_guard_->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    if (auto self = weak.lock()) self->OnWriteGuard(ec);
  });
}

void Session::OnWriteGuard(const beast::error_code& ec) {
  guard_armed_ = false;
  if (ec || closed_) return;
  if (!writing_) return;  // the next write arms it again
  if (asio::steady_timer::clock_type::now() - write_started_ >= write_timeout_) {
    // A client that stopped reading: the connection is broken for good.
    write_timed_out_ = true;
    CloseSocket();
    return;
  }
  GuardWrite();  // a later write is running: its own bound
}

asio::awaitable<void> Session::WriteText(std::string text) { co_await WriteShared(text); }

bool Session::WriteNow(const std::string& text) {
  // The frame goes straight into the stream's write-behind layer: it takes
  // whole frames between the websocket stream's own (control) writes, and
  // sends what gathers during a socket write in the next one. Only a full
  // layer makes the writer wait, within the write bound.
  return service::web::engine::AppendTextFrame(WritableLayer(), text);
}

bool Session::WriteNow(const service::web::engine::SharedText& text) {
  return service::web::engine::AppendTextFrame(WritableLayer(), text);
}

bool Session::WriteNow(const service::web::engine::TextPieces& text) {
  return service::web::engine::AppendTextFrame(WritableLayer(), text);
}

service::web::engine::WebsocketStream::next_layer_type& Session::WritableLayer() {
  auto& layer = conn_->Stream.next_layer();
  if (write_timed_out_) throw boost::system::system_error(asio::error::timed_out);
  if (auto failed = layer.Failed()) throw boost::system::system_error(failed);
  if (closed_ || !conn_->Stream.is_open()) throw boost::system::system_error(beast::websocket::error::closed);
  return layer;
}

asio::awaitable<void> Session::WaitRoom() {
  const beast::error_code ec = co_await WaitOnLayer(/*until_empty=*/false);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> Session::WriteShared(const std::string& text) {
  if (WriteNow(text)) co_return;
  co_await WaitRoom();
}

asio::awaitable<void> Session::Flush() {
  if (closed_) co_return;
  (void)co_await WaitOnLayer(/*until_empty=*/true);
}

asio::awaitable<beast::error_code> Session::WaitOnLayer(bool until_empty) {
  // Bounded as a write is: the guard looks at the time stamp.
  write_started_ = asio::steady_timer::clock_type::now();
  writing_ = true;
  GuardWrite();
  beast::error_code ec;
  auto& layer = conn_->Stream.next_layer();
  if (until_empty) {
    co_await layer.async_flush(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await layer.async_wait_room(asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = false;
  if (write_timed_out_) ec = asio::error::timed_out;
  co_return ec;
}

namespace {

[[noreturn]] void ResponseFailed(const std::exception& e) {
  throw std::runtime_error(Sprintf("发送Websocket正常响应消息失败:%s", std::string(e.what())));
}

}  // namespace

bool Session::ResponseFrameNow(const std::string& frame) {
  try {
    return WriteNow(frame);
  } catch (const std::exception& e) {
    ResponseFailed(e);
  }
}

bool Session::ResponseFrameNow(const service::web::engine::SharedText& frame) {
  try {
    return WriteNow(frame);
  } catch (const std::exception& e) {
    ResponseFailed(e);
  }
}

bool Session::ResponseFrameNow(const service::web::engine::TextPieces& frame) {
  try {
    return WriteNow(frame);
  } catch (const std::exception& e) {
    ResponseFailed(e);
  }
}

asio::awaitable<void> Session::ResponseRoom() {
  std::exception_ptr failure;
  try {
    co_await WaitRoom();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ResponseFailed(e);
    }
  }
}

asio::awaitable<bool> Session::WebsocketErrorResponse(int code, std::string name, std::string message) {
  try {
    co_await WriteText(ErrorFrame(code, name, message));
    co_return true;
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("发送Websocket错误消息失败:%s", Sprintf("发送Websocket报错消息失败:%s", std::string(e.what())));
  }
  co_return false;
}

asio::awaitable<std::string> Session::ReadFrame(std::size_t limit) {
  beast::flat_buffer buffer;
  if (limit == 0) {
    co_await conn_->Stream.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }
  // A piece at a time, so that an oversized frame costs its first limit + 1
  // bytes and no more. The stream's own limit would end the connection
  // without the caller's error frame: it stays above ours.
  if (conn_->Stream.read_message_max() <= limit) conn_->Stream.read_message_max(limit + 1);
  constexpr std::size_t kPiece = 64 * 1024;
  do {
    const std::size_t room = limit + 1 - buffer.size();
    co_await conn_->Stream.async_read_some(buffer, std::min(room, kPiece), asio::use_awaitable);
  } while (buffer.size() <= limit && !conn_->Stream.is_message_done());
  if (buffer.size() <= limit) co_return beast::buffers_to_string(buffer.data());
  buffer = beast::flat_buffer();
  // The rest of the frame is read and dropped: closed with unread bytes, the
  // socket would be reset, and the client could lose the error frame.
  std::array<char, 4096> scratch;
  while (!conn_->Stream.is_message_done()) {
    co_await conn_->Stream.async_read_some(asio::buffer(scratch), asio::use_awaitable);
  }
  throw std::length_error(Sprintf("websocket请求参数超过%d字节", limit));
}

void Session::StartReader() {
  logger::Debugf("websocket心跳开始");
  ReadMore(shared_from_this());
}

void Session::ReadMore(std::shared_ptr<Session> self) {
  // What the client sends is discarded, so a few bytes at a time will do: a
  // dynamic buffer would hold a frame's worth (1.5 KiB) for every idle
  // connection. The stream still reads whole frames from the socket and
  // answers pings and the close on its own. A plain handler, not a
  // coroutine: an idle connection keeps no frame for it. The handler (and
  // the session it holds) completes on the stream's executor, the strand.
  conn_->Stream.async_read_some(asio::buffer(discard_),
                                [self = std::move(self)](const beast::error_code& ec, std::size_t) mutable {
                                  Session& s = *self;
                                  if (!ec) {
                                    s.ReadMore(std::move(self));
                                    return;
                                  }
                                  s.ReaderEnded(ec);
                                });
}

void Session::ReaderEnded(const beast::error_code& ec) {
  static logger::RepeatedLog repeated(logger::Level::Warn);
  repeated.Logf("websocket接收消息失败，连接断开:%s", ec.message());
  stopped_ = true;
  if (sleep_) sleep_->cancel();
  // Inside the stream's read completion: the loop goes on in a handler of its own.
  ResumeWaiter(/*at_once=*/false);
  logger::Debugf("websocket心跳退出");
}

void Session::Wake() {
  // Called by producers on their own threads: the news goes to the strand.
  if (batch_ != nullptr) {
    batch_->Add(weak_from_this());
    return;
  }
  auto resume = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->wake_pending_ = true;
      self->ResumeWaiter(/*at_once=*/true);
    }
  };
  asio::post(strand_, std::move(resume));
}

void Session::ResumeWaiter(bool at_once) {
  if (!waiter_) return;
  WakeHandler h = std::move(*waiter_);
  waiter_.reset();
  // A plain handler of the strand resumes it at once; from inside the
  // stream's read completion (the reader) it gets a handler of its own.
  if (at_once) {
    h();
  } else {
    asio::post(strand_, std::move(h));
  }
}

asio::awaitable<void> Session::WaitWake() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        if (wake_pending_ || stopped_) {
          asio::post(strand_, std::move(handler));
          return;
        }
        waiter_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<void> Session::Yield() { co_await asio::post(strand_, asio::use_awaitable); }

Session::Take Session::TakeNow(entity::DeliveryQueue& q, std::optional<entity::DeliveryValue>& out,
                               bool& found_before_wait) {
  if (stopped_) {
    q.CancelTakeNotify();
    return Take::kEnd;
  }
  wake_pending_ = false;
  bool closed = false;
  out = q.TakeOrNotify(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Wake();
      },
      &closed);
  if (out) return Take::kValue;
  if (closed) return Take::kEnd;
  found_before_wait = false;
  return Take::kWait;
}

asio::awaitable<void> Session::SleepFor(std::chrono::milliseconds d) {
  if (stopped_) co_return;
  if (!sleep_) sleep_ = std::make_unique<asio::steady_timer>(strand_);
  sleep_->expires_after(d);
  beast::error_code ec;
  co_await sleep_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Session::WatchToken(const void* group, const Subscription& sub) {
  token_state_ = tokens_->Watch(group, sub.ProjectID, sub.BearerToken);
}

std::optional<service::errors::Error> Session::TokenAnswerNow(std::int64_t since, std::int64_t fresh) {
  if (!token_state_) return std::nullopt;
  return token_state_->AnswerSince(since, fresh);
}

std::optional<service::errors::Error> Session::TokenAnswerOrWake(std::int64_t since, std::int64_t fresh) {
  // A wake-up from before this one is stale: the caller asks again anyway.
  wake_pending_ = false;
  return tokens_->AnswerOrWait(token_state_, since, fresh, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Wake();
  });
}

asio::awaitable<std::optional<service::errors::Error>> Session::TokenAnswer(std::int64_t since, std::int64_t fresh) {
  std::optional<service::errors::Error> answer = TokenAnswerNow(since, fresh);
  while (!answer && !stopped_) {
    answer = TokenAnswerOrWake(since, fresh);
    if (answer) break;
    co_await WaitWake();
    answer = TokenAnswerNow(since, fresh);
  }
  co_return answer;
}

asio::awaitable<std::optional<service::errors::Error>> Session::TokenAnswerUntil(std::int64_t since,
                                                                          std::int64_t until) {
  std::optional<service::errors::Error> answer = TokenAnswerNow(since);
  if (answer || stopped_) co_return answer;
  if (!token_timer_) token_timer_ = std::make_unique<asio::steady_timer>(strand_);
  token_timer_->expires_after(std::chrono::nanoseconds(std::max<std::int64_t>(until - TokenBatcher::Now(), 0)));
  token_timer_->async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->wake_pending_ = true;
      self->ResumeWaiter(/*at_once=*/true);
    }
  });
  while (!answer && !stopped_ && TokenBatcher::Now() < until) {
    answer = TokenAnswerOrWake(since, INT64_MIN);
    if (answer) break;
    co_await WaitWake();
    answer = TokenAnswerNow(since);
  }
  token_timer_->cancel();
  if (!answer && !stopped_) answer = TokenBatcher::Late();
  co_return answer;
}

std::optional<service::errors::Error> Session::TokenAnswerLatest(std::int64_t since) {
  if (!token_state_) return std::nullopt;
  if (auto answer = token_state_->AnswerSince(since)) return answer;
  std::optional<service::errors::Error> latest = token_state_->Latest();
  // The wake-up of that round finds nobody waiting: the session is reading.
  if (auto answer = tokens_->AnswerOrWait(token_state_, since, INT64_MIN, [] {})) return answer;
  return latest;
}

std::int64_t Session::TokenFresh() const { return tokens_->FreshSince(); }

void Session::DropUnchecked() { tokens_->DropUnchecked(); }

asio::awaitable<void> Session::Resume(std::function<void(Done)> start) {
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto strand = asio::prefer(strand_, asio::execution::outstanding_work.tracked);
        start([&error, h, strand](std::exception_ptr e) {
          asio::post(strand, [&error, h, e] {
            error = e;
            (*h)();
          });
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace app::api
