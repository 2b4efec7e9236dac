/*
 * Reads the access token and project from a request and writes its JSON replies, error replies
 * included. ResError settles the code, status, message and detail of an error, logs its cause and
 * passes the encoded body to ResJSONText, which fills in the project, keeps a copy on the request,
 * sends the body and aborts the chain. The folding logs are shared by the request threads, so a
 * mutex guards their map.
 */
#include "service/web/ginx/ginx.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/errors/response_error.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/web/schema/error_item.h"

namespace service::web::ginx {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kPlaceholder = "__project_id__";

// The search resumes after the inserted text, so a replacement that itself contains from is not
// expanded again. from must not be empty: it would match at each position and the loop would not
// end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The error line of a reply, one folding log per reply code and kind: a
// client that repeats a failing request many times a second (probes of
// paths that do not exist) gets its line once a second with how many were
// folded in, and the lines of other failures are not folded with it.
logger::RepeatedLog& ErrorLogOf(int code, bool server) {
  constexpr std::size_t kCodes = 256;  // beyond: one log for the rest
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::unique_ptr<logger::RepeatedLog>> logs;
  std::lock_guard lock(mu);
  std::pair<int, bool> key{code, server};
  // Caps the map against a flood of distinct codes: at 256 entries a new pair falls back to {0,
  // server}, so the map ends at 258 at most.
  if (logs.size() >= kCodes && logs.count(key) == 0) key = {0, server};
  std::unique_ptr<logger::RepeatedLog>& slot = logs[key];
  if (!slot) slot = std::make_unique<logger::RepeatedLog>(logger::Level::Error);
  // The reference is used after the lock is gone. That holds because entries are not erased and
  // each log has its own allocation.
  return *slot;
}

}  // namespace

std::string GetToken(const RequestContext& c) {
  const std::string header = c.GetHeader("Authorization");
  if (!header.empty()) {
    // The prefix is compared with its case, so "bearer abc" gives an empty token and the query is
    // not consulted.
    return header.starts_with(kBearer) ? header.substr(kBearer.size()) : std::string();
  }
  std::string token = c.Query("token");
  if (token.starts_with(kBearer)) token.erase(0, kBearer.size());
  return token;
}

std::string GetProjectID(const RequestContext& c) {
  std::string project = c.GetHeader("x-request-project");
  if (!project.empty()) return project;
  project = c.Query("x-request-project");
  if (!project.empty()) return project;
  return "default";
}

std::string GetProjectName(const RequestContext& c) { return GetProjectID(c); }

void ResJSONText(RequestContext& c, int status, std::string encoded) {
  if (c.Method() == "GET") {
    const std::string replacement = "/" + GetProjectName(c) + "/";
    // The slashed form has to go first: with project p1, "/a/__project_id__/b" becomes "/a/p1/b",
    // while the bare replacement alone would give "/a//p1//b".
    if (encoded.find("/__project_id__/") != std::string::npos) ReplaceAll(encoded, "/__project_id__/", replacement);
    ReplaceAll(encoded, kPlaceholder, replacement);
  }
  ReplaceAll(encoded, "u+0027", "'");
  // The copy is stored before the next line moves the text away.
  c.Set(std::string(kResBodyKey), encoded);
  c.Data(status, "application/json; charset=utf-8", std::move(encoded));
  c.Abort();
}

void ResError(RequestContext& c, const errors::Error& err, std::optional<int> status) {
  errors::ResponseError reply;
  if (const errors::ResponseError* re = err ? errors::UnWrapResponse(err) : nullptr) {
    // A copy, since the message may be filled in below and err must stay as it was.
    reply = *re;
  } else if (err) {
    reply = errors::ErrBadRequest;
    reply.ERR = err;
    reply.Message = err->what();
  } else {
    reply = errors::ErrInternalServer;
  }
  // Overrides the HTTP status alone; the body keeps reply.Code.
  const int code_status = status.value_or(reply.StatusCode);

  if (reply.ERR) {
    if (reply.Message.empty()) reply.Message = reply.ERR->what();
    const logger::Logger log = logger::WithContext(logger::NewErrorContext(c.RequestCtx(), reply.ERR));
    if (code_status >= 400 && code_status <= 499) {
      ErrorLogOf(reply.Code, false).Logf(log, "%s", "服务处理发生错误");
    } else if (code_status >= 500) {
      ErrorLogOf(reply.Code, true).Logf(log, "%s", "服务器端发生了一些未知的、不可预测的错误");
    }
  }

  std::optional<std::string> message;
  if (const auto* localizer = c.GetAs<std::shared_ptr<const RequestLocalizer>>(kI18nKey); localizer && *localizer) {
    try {
      // Three outcomes: a text is used, an empty text gives way to reply.Message, and nullopt or
      // an exception leads to the error's own text.
      message = (*localizer)->Localize(std::to_string(reply.Code), reply.Data);
    } catch (const std::exception& e) {
      logger::WithContext(logger::NewErrorContext(c.RequestCtx(), e)).Warnf("%s", "本地化消息失败");
      message.reset();
    }
    if (message && message->empty()) message = reply.Message;
  }
  if (!message) message = err ? std::string(err->what()) : std::string(reply.what());
  const std::string detail = err ? std::string(err->what()) : std::string();

  std::string body;
  if (!reply.Field.empty()) {
    json::Value obj = json::Value::object();
    obj["code"] = reply.Code;
    obj["message"] = *message;
    obj["detail"] = detail;
    // Assigned last, so a field named "code" replaces the number with the message.
    obj[reply.Field] = *message;
    body = json::Marshal(obj);
  } else {
    body = json::Marshal(schema::ErrorItem{reply.Code, *message, std::string(), detail});
  }
  ResJSONText(c, code_status, std::move(body));
}

void ResError(RequestContext& c, const std::exception& err, std::optional<int> status) {
  errors::Error copy;
  if (const errors::ResponseError* re = errors::UnWrapResponse(err)) {
    // The shared copy lets the pointer overload do the work without holding on to the caller's
    // object.
    copy = std::make_shared<const errors::ResponseError>(*re);
  } else {
    copy = errors::detail::CopyOf(err);
  }
  ResError(c, copy, status);
}

}  // namespace service::web::ginx
