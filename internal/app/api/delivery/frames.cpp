#include "internal/app/api/delivery/frames.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "internal/app/model/entity/websocket.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/value.h"

namespace app::api {

std::string DataFrame(int code, const std::string& data_json) {
  std::string out;
  out.reserve(data_json.size() + 32);  // one allocation, however large the data
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"data\":";
  out += data_json;
  out += '}';
  return out;
}

std::string ErrorFrame(int code, const std::string& name, const std::string& message) {
  service::json::Value v = service::json::Value::object();
  v["code"] = code;
  v["error"] = name;
  v["message"] = message;
  return service::json::Marshal(v);
}

std::string FrameData(const std::string& frame, std::string& data_json) {
  app::model::entity::WebsocketQueryMsg msg;
  try {
    service::json::Unmarshal(frame, msg);
  } catch (const std::exception& e) {
    return service::fmtx::Sprintf("解序列化发送过来的请求参数失败:%s", std::string(e.what()));
  }
  try {
    data_json = service::json::Marshal(msg.Data);
  } catch (const std::exception& e) {
    return service::fmtx::Sprintf("序列化发送过来的请求参数失败:%s", std::string(e.what()));
  }
  return {};
}

namespace {

// Trims a little after it is asked (the other copies of the value go with
// the task that made it) and at most once a second: a trim takes each
// arena's lock while it walks it.
class Trimmer {
 public:
  Trimmer() : thread_([this] { Run(); }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Ask() {
    {
      std::lock_guard lock(mu_);
      if (asked_) return;
      asked_ = true;
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettle = std::chrono::milliseconds(200);
  static constexpr auto kEvery = std::chrono::seconds(1);

  void Run() {
    Clock::time_point last{};
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_; });
      if (stop_) return;
      const auto at = std::max(Clock::now() + kSettle, last + kEvery);
      if (cv_.wait_until(lock, at, [&] { return stop_; })) return;
      asked_ = false;
      lock.unlock();
      malloc_trim(0);
      last = Clock::now();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace

void HandBackSoon() {
  static Trimmer trimmer;
  trimmer.Ask();
}

void HandBack(std::size_t size) {
  // Never trimmed here: on a fragmented heap one trim takes a tenth of a
  // second, which a frame any client can send would cost a shared thread.
  constexpr std::size_t kTrimAfter = 64 * 1024;
  if (size >= kTrimAfter) HandBackSoon();
}

std::string TimeFrame(std::int64_t unix_ms) { return "{\"time\":" + std::to_string(unix_ms) + "}"; }

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace app::api
