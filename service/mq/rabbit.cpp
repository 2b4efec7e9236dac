/*
 * Runs one AMQP connection from a single I/O thread, because the client library's connection state
 * must not be used by two threads at once. Public calls post a job to that thread and wait for its
 * result; between jobs the thread reads frames and offers each delivery to its subscription's
 * bounded hand-off, from which the handler pool takes it. A subscription has a channel of its own,
 * and a publication opens one and closes it again. A lost connection ends the subscriptions and is
 * not made again, so later consumes and publications fail.
 */
#include "service/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/logger/drop_count.h"
#include "service/logger/logger.h"
#include "service/mq/handler_pool.h"
#include "service/mq/topic.h"
#include "service/mq/unhandled.h"

namespace service::mq {

// Context entries that name the exchange and the queue: Consume needs both, Publish only the
// exchange, UnSubscription neither.
const context::Key ExchangeKey{"exchange"};
const context::Key QueueKey{"queue"};

namespace {

constexpr std::string_view kSeparator = ".";
constexpr int kHeartbeatSeconds = 10;
constexpr int kConnectTimeoutSeconds = 30;

// Borrows the text without copying it, so the string must outlive the library call; the cast is
// there because amqp_bytes_t has no const form.
amqp_bytes_t Bytes(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// The named text of the call context; a value of another kind counts as missing.
const std::string& Named(const context::Context& ctx, const context::Key& key, const char* missing) {
  const std::string* value = ctx.Get<std::string>(key);
  if (value == nullptr) throw std::runtime_error(missing);
  return *value;
}

struct Delivery {
  std::string routing_key;
  std::string body;
};

}  // namespace

// The members under "The I/O thread's own" need no lock: Start writes them before that thread
// exists, and afterwards only its loop and the jobs posted to it touch them.
struct RabbitClient::Impl {
  // One consumer on its own channel. The map `subs` and the queued tasks share ownership, so it
  // outlives an unsubscription until its last task is done.
  struct Subscription : std::enable_shared_from_this<Subscription> {
    Subscription(Impl& r_in, amqp_channel_t channel_in, std::string tag_in, int splitN_in, Handler handler_in)
        : r(r_in),
          channel(channel_in),
          tag(std::move(tag_in)),
          splitN(splitN_in),
          handler(std::move(handler_in)),
          deliveries(r_in.budget),
          drop_text(DropText(tag)),
          dropped(drop_text.c_str()) {}
    Impl& r;
    const amqp_channel_t channel;
    const std::string tag;
    const int splitN;
    const Handler handler;
    HandOff<Delivery> deliveries;  // handled in order: the subscription is its lane
    // The broker does not hold back a consumer without acknowledgements, so
    // what does not fit is dropped; counted for each subscription, since one
    // whose handler is stuck takes from the bound the others share.
    const std::string drop_text;
    logger::DropCount dropped;

    static std::string DropText(const std::string& key) {
      std::string text = "AMQP 订阅(";
      // The text serves as a format string, so a percent sign in the key is doubled: "a%b" becomes
      // "a%%b".
      for (char c : key) text.append(c == '%' ? "%%" : std::string(1, c));
      return text + ")的消息处理队列已满,已丢弃 %d 条(共 %d 条)";
    }
  };
  using SubscriptionPtr = std::shared_ptr<Subscription>;

  Impl(const mq::RabbitMQ& section, const HandOffOptions& options_in)
      : cfg(section),
        options(options_in),
        unhandled(options_in.Unhandled ? options_in.Unhandled : std::make_shared<UnhandledMessages>()),
        handlers(options_in.Pool, options_in.Workers) {}

  // Order matters: the I/O thread is joined first so that no new task reaches the pool, and `wake`
  // is closed only after that because the thread polls it. After a failed Start there is no thread
  // to join.
  ~Impl() {
    if (io.joinable()) {
      Post([this] { stop = true; });
      io.join();
    }
    // Nothing is read any more; what was read is handled, within a bound,
    // since the broker has forgotten it (acknowledged on receipt, and the
    // queue goes with its consumer).
    handlers.Drain(std::chrono::steady_clock::now() + options.DrainTimeout);
    // The tasks still running finish; only those that never started are lost.
    if (const std::size_t dropped = handlers.Stop(); dropped > 0) {
      logger::Warnf("AMQP 关闭时未能处理完已接收的消息,丢弃 %d 条", dropped);
    }
    if (wake >= 0) close(wake);
  }

  // --- on the constructing thread, before the I/O thread exists ---

  void Start() {
    // Non-blocking, because Wait reads it even when the socket or the timeout ended the poll.
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::runtime_error(fmtx::Sprintf("创建AMQP客户端错误: %s", "eventfd failed"));
    conn = amqp_new_connection();
    try {
      amqp_socket_t* socket = amqp_tcp_socket_new(conn);
      if (socket == nullptr) throw std::runtime_error("cannot create a socket");
      const timeval timeout{kConnectTimeoutSeconds, 0};
      const int port = static_cast<int>(std::clamp<std::int64_t>(cfg.Port, 0, 65535));
      const int status = amqp_socket_open_noblock(socket, cfg.Host.c_str(), port, &timeout);
      if (status != AMQP_STATUS_OK) throw std::runtime_error(amqp_error_string2(status));
      // The login takes the user and the password as they are: no address
      // carrying the password is made.
      const std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
      const amqp_rpc_reply_t reply =
          amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                     cfg.Username.c_str(), cfg.Password.c_str());
      // On channel 0 and before `io` runs, Check only throws; the catch below then destroys the
      // connection, and the socket with it.
      Check(reply, 0);
    } catch (const std::exception& e) {
      amqp_destroy_connection(conn);
      conn = nullptr;
      throw std::runtime_error(fmtx::Sprintf("创建AMQP客户端错误: %s", e.what()));
    }
    channel_max = amqp_get_channel_max(conn);
    // Zero from the negotiation means no limit, so the library's default takes its place.
    if (channel_max <= 0) channel_max = AMQP_DEFAULT_MAX_CHANNELS;
    // The last step: from here on the connection belongs to the I/O thread.
    io = std::thread([this] { Loop(); });
  }

  // --- requests: run on the I/O thread, the caller waits ---

  void Post(std::function<void()> job) {
    {
      // The job is queued before the eventfd is written, so a woken loop finds it. A write made
      // before the loop polls still ends that poll, because the count stays until it is read.
      std::lock_guard lock(requests_mutex);
      requests.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Runs op on the I/O thread and rethrows its error here. The job and the callers' lambdas
  // capture by reference, which works because this frame waits until the job is done. A call from
  // the I/O thread itself would wait forever.
  template <class Op>
  void Call(Op op) {
    std::promise<void> done;
    std::future<void> result = done.get_future();
    // What op threw, out of its catch before the caller wakes: this thread
    // then holds no count of it, so the caller's thread alone ends it.
    std::exception_ptr failure;
    Post([&] {
      try {
        op();
      } catch (...) {
        failure = std::current_exception();
      }
      done.set_value();
    });
    result.get();
    if (failure) std::rethrow_exception(failure);
  }

  // --- I/O thread only from here on ---

  void Loop() {
    // Each pass runs the waiting requests, then reads at most one delivery or other frame, so a
    // stream of deliveries cannot hold off a publication.
    while (!stop) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(requests_mutex);
        // Swapped out so that the jobs run without the lock and Post does not wait for them.
        jobs.swap(requests);
      }
      for (auto& job : jobs) job();
      if (stop) break;
      if (broken) {
        Wait(-1);
        continue;
      }
      // Data the library has already buffered would not show in poll, so the wait is skipped then.
      // The one-second limit lets Read run often enough for the 10-second heartbeat.
      if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) Wait(1000);
      Read();
    }
    Shutdown();
  }

  // Until the socket has data, a request comes, or `ms` pass.
  void Wait(int ms) {
    // poll ignores a negative descriptor, which leaves only `wake` on a broken connection.
    pollfd fds[2] = {{wake, POLLIN, 0}, {broken ? -1 : amqp_socket_get_sockfd(amqp_get_socket(conn)), POLLIN, 0}};
    poll(fds, 2, ms);
    std::uint64_t count = 0;
    (void)!read(wake, &count, sizeof count);
  }

  // One delivery or one other frame, without blocking; also keeps the heartbeat.
  void Read() {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t envelope;
    const timeval now{0, 0};
    // With a zero timeout this does not wait: it gives a delivery, a timeout when nothing is
    // there, or an unexpected state when the next frame is not a delivery and has to be taken by
    // itself below.
    const amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &now, 0);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      Deliver(envelope);
      amqp_destroy_envelope(&envelope);
      return;
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame_noblock(conn, &frame, &now) != AMQP_STATUS_OK) return;
      if (frame.frame_type != AMQP_FRAME_METHOD) return;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_CANCEL_METHOD: {  // the broker ended a consumer (its queue went)
          auto* cancel = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
          EndConsumers(frame.channel, Text(cancel->consumer_tag));
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          ChannelGone(frame.channel);
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          Broken("AMQP 连接被服务器关闭");
          break;
        }
        default:
          break;
      }
      return;
    }
    Broken(reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(reply.library_error)
                                                                : "AMQP 连接已断开");
  }

  void Deliver(const amqp_envelope_t& envelope) {
    auto it = subs.find(envelope.channel);
    if (it == subs.end()) return;
    const SubscriptionPtr& sub = it->second;
    unhandled->Read();
    Delivery delivery{Text(envelope.routing_key), Text(envelope.message.body)};
    const std::size_t bytes = delivery.routing_key.size() + delivery.body.size();
    if (!sub->deliveries.Offer(std::move(delivery), bytes, false)) {
      // A hand-off that was closed also refuses, but that is no overflow and is not counted as
      // one.
      if (!sub->deliveries.Closed()) sub->dropped.Add();
      return;
    }
    // One task for each accepted delivery. The pointer serves as the lane, and `keep` holds the
    // subscription while the task waits, even after its removal from `subs`.
    handlers.Run(sub.get(), [keep = sub] { keep->r.DispatchOne(*keep); });
  }

  void DispatchOne(Subscription& sub) {
    std::optional<Delivery> delivery = sub.deliveries.Take();
    if (!delivery) return;
    unhandled->HandOn([&] {
      const std::vector<std::string> parts = SplitTopic(delivery->routing_key, kSeparator, sub.splitN);
      CallHandler(sub.handler, "AMQP 消息处理错误", delivery->routing_key, parts, delivery->body);
    });
  }

  // The connection is unusable: its subscriptions end; later calls fail.
  void Broken(const std::string& why) {
    if (broken) return;
    broken = true;
    logger::WithContext(logger::NewErrorContext(context::Background(), std::runtime_error(why)))
        .Errorf("%s", "AMQP 连接已断开");
    for (auto& [channel, sub] : subs) sub->deliveries.Close();
    subs.clear();
    channels.clear();
  }

  void EndConsumers(amqp_channel_t channel, const std::string& tag) {
    auto it = subs.find(channel);
    if (it != subs.end() && it->second->tag == tag) {
      it->second->deliveries.Close();
      subs.erase(it);
    }
  }

  void ChannelGone(amqp_channel_t channel) {
    if (auto it = subs.find(channel); it != subs.end()) {
      it->second->deliveries.Close();
      subs.erase(it);
    }
    channels.erase(channel);
  }

  // Throws the reply's error. `channel` 0: a connection-level call.
  void Check(const amqp_rpc_reply_t& reply, amqp_channel_t channel) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return;
      case AMQP_RESPONSE_NONE:
        throw std::runtime_error("AMQP 服务器没有回复");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        const std::string text = amqp_error_string2(reply.library_error);
        // Apart from a timeout, a library error on a channel is taken as the loss of the whole
        // connection; login uses channel 0 and leaves the cleanup to Start.
        if (reply.library_error != AMQP_STATUS_TIMEOUT && channel != 0 && conn != nullptr) Broken(text);
        throw std::runtime_error(text);
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    // The broker refuses a request by closing its channel, so a failed declare costs this channel
    // and not the connection.
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      const std::string text = ServerError(close->reply_code, Text(close->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ChannelGone(channel);
      throw std::runtime_error(text);
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      const std::string text = ServerError(close->reply_code, Text(close->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      if (io.joinable()) Broken(text);
      throw std::runtime_error(text);
    }
    throw std::runtime_error("AMQP 服务器返回了意外的回复");
  }

  static std::string ServerError(int code, const std::string& text) {
    return fmtx::Sprintf("Exception (%d) Reason: %q", code, text);
  }

  void CheckLast(amqp_channel_t channel) { Check(amqp_get_rpc_reply(conn), channel); }

  amqp_channel_t OpenChannel() {
    if (broken) throw std::runtime_error(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED));
    // Takes the lowest free number: with 1, 2 and 4 open it is 3. Numbers of closed channels are
    // thus used again.
    amqp_channel_t channel = 1;
    while (channels.count(channel) != 0) ++channel;
    if (channel > channel_max) throw std::runtime_error("AMQP 通道已用完");
    amqp_channel_open(conn, channel);
    CheckLast(channel);
    channels.insert(channel);
    return channel;
  }

  // A failure to close is only logged.
  void CloseChannel(amqp_channel_t channel) {
    // There is nothing to close when the connection is lost or the broker has already closed the
    // channel, as it does after a refused request.
    if (broken || channels.count(channel) == 0) return;
    subs.erase(channel);
    try {
      Check(amqp_channel_close(conn, channel, AMQP_REPLY_SUCCESS), channel);
    } catch (const std::exception& e) {
      logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", "关闭AMQP通道错误");
    }
    channels.erase(channel);
  }

  // Declares the queue and the exchange, binds them and starts the consumer, each step confirmed
  // before the next. The handler is registered only after the last one; on failure the channel is
  // closed and the error passed on.
  void Consume(const context::Context& ctx, const std::string& key, int splitN, Handler handler) {
    const amqp_channel_t channel = OpenChannel();
    try {
      const std::string& queue = Named(ctx, QueueKey, "context queue not found");
      const std::string& exchange = Named(ctx, ExchangeKey, "context exchange not found");
      // Durable and auto-deleted: the queue goes when its last consumer does. The broker refuses
      // the declare if the queue exists with other flags.
      amqp_queue_declare(conn, channel, Bytes(queue), 0, 1, 0, 1, amqp_empty_table);
      CheckLast(channel);
      amqp_exchange_declare(conn, channel, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                            amqp_empty_table);
      CheckLast(channel);
      amqp_queue_bind(conn, channel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
      CheckLast(channel);
      amqp_basic_qos(conn, channel, 0, 1, 0);
      CheckLast(channel);
      // No acknowledgements: the broker forgets a message once it is sent. The key doubles as the
      // consumer tag, which has to be unique only within its channel.
      amqp_basic_consume(conn, channel, Bytes(queue), Bytes(key), 0, 1, 0, amqp_empty_table);
      CheckLast(channel);
    } catch (...) {
      CloseChannel(channel);
      throw;
    }
    // Messages that came right behind the reply still find their subscription: Read looks for them
    // on this same thread, after the job.
    subs[channel] = std::make_shared<Subscription>(*this, channel, key, splitN, std::move(handler));
  }

  void Publish(const context::Context& ctx, const std::string& key, std::string_view payload) {
    // A channel of its own, so that a refusal by the broker, which closes the channel, does not
    // end a subscription.
    const amqp_channel_t channel = OpenChannel();
    int status = AMQP_STATUS_OK;
    try {
      const std::string& exchange = Named(ctx, ExchangeKey, "context exchange not found");
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;  // transient
      const amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
      // The publish has no reply: `status` tells only whether it was sent. Mandatory is off, so
      // the broker discards a message that no binding matches, without an error.
      status = amqp_basic_publish(conn, channel, Bytes(exchange), Bytes(key), 0, 0, &props, body);
    } catch (...) {
      CloseChannel(channel);
      throw;
    }
    CloseChannel(channel);
    if (status != AMQP_STATUS_OK) throw std::runtime_error(amqp_error_string2(status));
  }

  void UnSubscribe(const std::string& tag) {
    // Collected first, because CloseChannel erases from `subs` and would upset a loop over it.
    std::vector<amqp_channel_t> theirs;
    for (const auto& [channel, sub] : subs) {
      if (sub->tag == tag) theirs.push_back(channel);
    }
    std::string error;
    for (const amqp_channel_t channel : theirs) {
      subs.at(channel)->deliveries.Close();
      try {
        amqp_basic_cancel(conn, channel, Bytes(tag));
        CheckLast(channel);
      } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
      }
      CloseChannel(channel);
    }
    if (!error.empty()) throw std::runtime_error(error);
  }

  void Shutdown() {
    for (auto& [channel, sub] : subs) sub->deliveries.Close();
    subs.clear();
    if (!broken) {
      const amqp_rpc_reply_t reply = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        const std::string text = reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                     ? amqp_error_string2(reply.library_error)
                                     : "AMQP 服务器拒绝关闭连接";
        logger::WithContext(logger::NewErrorContext(context::Background(), std::runtime_error(text)))
            .Errorf("%s", "关闭rabbitmq错误");
      }
    }
    amqp_destroy_connection(conn);
    conn = nullptr;
  }

  const mq::RabbitMQ cfg;
  const HandOffOptions options;
  const std::shared_ptr<UnhandledMessages> unhandled;
  // One byte bound for all subscriptions together; it reads `options`, so it has to stay declared
  // after it.
  const std::shared_ptr<HandOffBudget> budget =
      std::make_shared<HandOffBudget>(options.QueueBytes, "AMQP 消息处理队列已满,已丢弃 %d 条(共 %d 条)");
  HandlerPool handlers;

  std::mutex requests_mutex;
  std::deque<std::function<void()>> requests;
  int wake = -1;
  std::thread io;

  // The I/O thread's own.
  amqp_connection_state_t conn = nullptr;
  int channel_max = 0;
  std::set<amqp_channel_t> channels;  // open
  std::map<amqp_channel_t, SubscriptionPtr> subs;
  bool broken = false;
  bool stop = false;
};

RabbitClient::RabbitClient(const mq::RabbitMQ& cfg, const HandOffOptions& options)
    : impl_(std::make_unique<Impl>(cfg, options)) {
  impl_->Start();
}

RabbitClient::~RabbitClient() = default;

// Without reconnection there is no event to report, so the callback is not kept.
void RabbitClient::Callback(mq::Callback&) {}

void RabbitClient::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                           Handler handler) {
  const std::string key = JoinTopic(topicParams, kSeparator);
  impl_->Call([&] { impl_->Consume(ctx, key, splitN, std::move(handler)); });
}

// The same as Consume: consumers that name one queue share its messages in either case.
void RabbitClient::ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                     int splitN, Handler handler) {
  Consume(ctx, topicParams, splitN, std::move(handler));
}

void RabbitClient::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                           std::string_view payload) {
  // A "." inside a part before the last would move the publication to other
  // words of the key; "*" and "#" are wildcards of bindings only.
  CheckPublishParts(topicParams, kSeparator, "");
  const std::string key = JoinTopic(topicParams, kSeparator);
  impl_->Call([&] { impl_->Publish(ctx, key, payload); });
}

// The context is not needed: the tag alone selects, whatever the queue or exchange, and a topic
// nobody consumes is no error.
void RabbitClient::UnSubscription(const context::Context&, const std::vector<std::string>& topicParams) {
  const std::string tag = JoinTopic(topicParams, kSeparator);
  impl_->Call([&] { impl_->UnSubscribe(tag); });
}

std::unique_ptr<RabbitClient> NewRabbitClient(const mq::RabbitMQ& cfg, const HandOffOptions& options) {
  return std::make_unique<RabbitClient>(cfg, options);
}

}  // namespace service::mq
