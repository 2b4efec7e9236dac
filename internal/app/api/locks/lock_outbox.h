// The write queue of one lock connection. Every frame for the client goes
// through it: its own replies and the state frames that other sessions'
// changes hand on. One writer coroutine on the session's strand takes them
// in order and writes them, so the stream has one writer and a change never
// waits for a viewer's socket.
//
// Threads: Offer may be called from any thread (another session's task,
// under the document store's write lock): it never blocks and only posts to
// the strand. Start, Drain and the writer run on the session's strand.
//
// Full queue: a viewer that lets `capacity` frames pile up does not keep up;
// it is closed (its session then ends as a broken connection and releases
// its document). So is a viewer whose frames wait `behind_limit` (a frame
// taken that old, or a write that long in progress when another frame
// comes), however much it still reads; one stuck below both is closed by the
// session's write bound.
//
// Not a subscriber's DeliveryQueue (model/entity/delivery_queue.h), on
// purpose: that queue may drop a frame (one that waited too long for room,
// or finds no room in the overflow) and goes on, since a data point's next
// value follows. A lock viewer's frames are the replies to its commands and
// a document's state after each change: a reply dropped leaves a command
// unanswered, a state dropped stays wrong until the next change, which may
// not come. So nothing is dropped while the connection stays: a viewer
// behind is cut instead, and there is no overflow. Nor does a frame wait
// for a token round: the session checks its token per command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/net/asio.h"
#include "service/util/queue/bounded_queue.h"

namespace app::api {

namespace asio = boost::asio;

class Session;

class LockOutbox : public std::enable_shared_from_this<LockOutbox> {
 public:
  struct Frame {
    std::shared_ptr<const std::string> Text;
    bool Error = false;  // an error frame (a failed write is a warning, not a debug line)
    std::chrono::steady_clock::time_point Queued{};  // set by Offer
  };

  // sessionId names the session in the warnings.
  LockOutbox(const std::shared_ptr<Session>& session, std::size_t capacity, std::string sessionId,
             std::chrono::milliseconds behind_limit);

  // Starts the writer. Frames offered before are written first.
  void Start();
  // Queues a frame without waiting. False when it is refused: the outbox is
  // closing, or full (the connection is then closed).
  bool Offer(Frame frame);
  // Refuses later frames; frames already queued are still written.
  void Close();
  // Closes, then waits until the writer has written what was queued (or
  // dropped it after a failed write, which ends the connection).
  asio::awaitable<void> Drain();

 private:
  asio::awaitable<void> Writer(std::shared_ptr<LockOutbox> self, std::shared_ptr<Session> session);
  // Refuses later frames and closes the connection (from any thread).
  void Cut(const std::string& why);

  std::weak_ptr<Session> session_;
  asio::any_io_executor strand_;
  std::string session_id_;
  const std::chrono::milliseconds behind_limit_;
  service::util::queue::BoundedQueue<Frame> queue_;
  // When the write in progress began (steady clock, ns); 0: none.
  std::atomic<std::int64_t> writing_since_{0};
  // On the strand:
  asio::steady_timer wake_;
  asio::steady_timer done_wait_;
  bool wake_pending_ = false;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace app::api
