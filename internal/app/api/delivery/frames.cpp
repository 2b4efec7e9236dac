/*
 * Builds and reads the JSON text of the subscription protocol's frames, and asks for memory to be
 * trimmed after large ones. The functions keep no state of their own here.
 */
#include "internal/app/api/delivery/frames.h"

#include <chrono>
#include <exception>

#include "internal/app/model/entity/websocket.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "service/util/trim/trim.h"

namespace app::api {

std::string DataFrame(int code, const std::string& data_json) {
  std::string out;
  // The fixed parts take 17 bytes and an int at most 11, so 32 is enough.
  out.reserve(data_json.size() + 32);  // one allocation, however large the data
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"data\":";
  // Pasted in unescaped and unchecked, so it must already be valid JSON.
  out += data_json;
  out += '}';
  return out;
}

// Goes through a JSON value so that quotes or control characters in the message are escaped.
std::string ErrorFrame(int code, const std::string& name, const std::string& message) {
  service::json::Value v = service::json::Value::object();
  v["code"] = code;
  v["error"] = name;
  v["message"] = message;
  return service::json::Marshal(v);
}

// An empty result means success; on failure data_json keeps what it held.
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

void HandBackSoon() { service::util::trim::Soon(); }

void HandBack(std::size_t size) {
  // Asked, never trimmed here: a frame any client can send would cost a
  // shared thread a trim.
  constexpr std::size_t kTrimAfter = 64 * 1024;
  // A frame of 65536 bytes asks for a trim, one of 65535 does not.
  if (size >= kTrimAfter) HandBackSoon();
}

std::string TimeFrame(std::int64_t unix_ms) { return "{\"time\":" + std::to_string(unix_ms) + "}"; }

// Wall-clock time, which can be set back, so it doesn't suit measuring intervals.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace app::api
