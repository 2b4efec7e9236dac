// What every HTTP handler needs around a request: the access token and the
// project it names, the JSON reply and the platform's error reply.
//
// Threads: called by every request's worker at once; nothing here keeps
// state, and the predefined errors are only read.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "service/web/engine/request_context.h"

namespace service::web::ginx {

using engine::RequestContext;

// The request value the localisation middleware leaves: a
// std::shared_ptr<const RequestLocalizer>.
inline constexpr std::string_view kI18nKey = "i18n";
// The request value with the bytes of the body ResJSON wrote (a std::string).
inline constexpr std::string_view kResBodyKey = "service/res-body";

// The message localiser bound to one request's language choice.
class RequestLocalizer {
 public:
  virtual ~RequestLocalizer() = default;
  // The message for id with the template data (null for none); nullopt
  // when the localiser has no message for id.
  virtual std::optional<std::string> Localize(const std::string& id, const json::Value& data) const = 0;
};

// "Authorization: Bearer <token>" gives the token and any other non-empty
// header none; without the header the query parameter "token" (its
// "Bearer " prefix removed).
std::string GetToken(const RequestContext& c);
// The header "x-request-project", else the query parameter of that name,
// else "default".
std::string GetProjectID(const RequestContext& c);
std::string GetProjectName(const RequestContext& c);

// Writes the encoded JSON with the status and stops the chain. In a GET
// reply the project placeholder "__project_id__" becomes "/<project>/"
// ("/__project_id__/" too, without doubled slashes); "u+0027" becomes "'" in
// every reply. The bytes are left under kResBodyKey.
void ResJSONText(RequestContext& c, int status, std::string encoded);

// ResJSONText of the value's JSON; a value that cannot be encoded throws.
template <class T>
void ResJSON(RequestContext& c, int status, const T& value) {
  ResJSONText(c, status, json::Marshal(value));
}

// The platform's error reply for err (none: the internal error), with the
// status given or else the error's own. A ResponseError is answered as it
// is; any other error as a bad request with its text. The message is
// localised by the business code when the request carries a localiser; a
// cause is logged ("服务处理发生错误" for 4xx, "服务器端发生了一些未知的、不可
// 预测的错误" for 5xx). Never throws for a well-formed request; never changes
// err or a predefined error.
void ResError(RequestContext& c, const errors::Error& err, std::optional<int> status = std::nullopt);
void ResError(RequestContext& c, const std::exception& err, std::optional<int> status = std::nullopt);

}  // namespace service::web::ginx
