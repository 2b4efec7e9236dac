// The frames of the subscription protocol, as JSON text (keys in ascending
// order). Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace app::api {

// {"code":<code>,"data":<data_json>}; data_json is already encoded.
std::string DataFrame(int code, const std::string& data_json);
// {"code":<code>,"error":<name>,"message":<message>}.
std::string ErrorFrame(int code, const std::string& name, const std::string& message);
// {"time":<ms>}.
std::string TimeFrame(std::int64_t unix_ms);
// The "data" of a client frame {"type","data"} as JSON text, into data_json.
// The failure text ("解序列化发送过来的请求参数失败:%s" when the frame is no
// such envelope, "序列化发送过来的请求参数失败:%s"), or empty.
std::string FrameData(const std::string& frame, std::string& data_json);
// Hands what a client frame of `size` bytes took (its bytes, its decoding)
// back to the system once it is freed, for a frame of 64 KiB or more: the
// allocator would keep it for the process's life. Asks HandBackSoon;
// never waits: any thread.
void HandBack(std::size_t size);
// An event of kLargeValue bytes or more was let go (written or dropped by
// every subscriber, or offered to none), or a session ended, however (a
// storm of them leaves their buffers scattered over the heap): what the
// allocator keeps of them goes back to the system soon: an ask of the
// process's one trimmer (service/util/trim/trim.h). Never waits: any thread,
// the I/O threads too.
inline constexpr std::size_t kLargeValue = std::size_t{1} << 20;
void HandBackSoon();
// The current time in milliseconds since the Unix epoch.
std::int64_t NowMillis();

}  // namespace app::api
