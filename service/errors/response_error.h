// ResponseError: the one error that reaches a client. Next to the error's text
// it carries a business code, an HTTP status, the input field concerned and
// template data for the localised message.
//
// It is thrown by value and kept as a cause as an Error (shared_ptr). The
// predefined errors below are read-only and shared by all threads; code that
// needs different members answers with a copy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "service/errors/errors.h"
#include "service/fmtx/fmtx.h"
#include "service/json/value.h"

namespace service::errors {

class ResponseError : public std::exception, public Wrapper, public fmtx::Detailed {
 public:
  // Business code: nine digits for specific errors, the HTTP status itself for
  // the generic ones; its decimal text is also the message id for localisation.
  int Code = 0;
  // The formatted message.
  std::string Message;
  // The HTTP status of the reply.
  int StatusCode = 0;
  // The cause, or none.
  Error ERR;
  // The input field the error concerns; empty for none.
  std::string Field;
  // Template data for the localised message; null for none.
  json::Value Data;

  ResponseError() = default;
  ResponseError(int code, std::string message, int status_code, Error err = nullptr,
                std::string field = {}, json::Value data = nullptr)
      : Code(code),
        Message(std::move(message)),
        StatusCode(status_code),
        ERR(std::move(err)),
        Field(std::move(field)),
        Data(std::move(data)) {}

  // The cause's text when a cause is set, else Message. Valid while this
  // object lives and its ERR and Message are not reassigned.
  const char* what() const noexcept override { return ERR ? ERR->what() : Message.c_str(); }
  const Error& Cause() const noexcept override { return ERR; }
  // The text followed by the stack recorded in the cause chain.
  std::string DetailedText() const override { return detail::TextWithStacks(*this); }
};

// Message = the formatted message; ERR = err with the current call stack
// recorded, or none when err is none; the other members from the arguments.
template <class... A>
ResponseError WrapResponseWithField(Error err, int status, std::string field, int code, json::Value data,
                                    std::string_view format, const A&... args) {
  return ResponseError(code, fmtx::Sprintf(format, args...), status, WithStack(std::move(err)),
                       std::move(field), std::move(data));
}

template <class... A>
ResponseError WrapResponse(Error err, int status, int code, json::Value data, std::string_view format,
                           const A&... args) {
  return WrapResponseWithField(std::move(err), status, std::string(), code, std::move(data), format, args...);
}

template <class... A>
ResponseError Wrap400ResponseWithField(Error err, std::string field, int code, json::Value data,
                                       std::string_view format, const A&... args) {
  return WrapResponseWithField(std::move(err), 400, std::move(field), code, std::move(data), format, args...);
}

template <class... A>
ResponseError Wrap400Response(Error err, int code, std::string_view format, const A&... args) {
  return WrapResponseWithField(std::move(err), 400, std::string(), code, nullptr, format, args...);
}

// An empty Message: the cause's text is the message (the reply layer fills an
// empty Message from the cause).
inline ResponseError Wrap400ErrWithField(Error err, std::string field, int code) {
  return WrapResponseWithField(std::move(err), 400, std::move(field), code, nullptr, "");
}

inline ResponseError Wrap400Err(Error err, int code) { return Wrap400ErrWithField(std::move(err), std::string(), code); }

// Message = the formatted message; ERR = a new plain error with the same text.
template <class... A>
ResponseError NewResponseWithField(int status, std::string field, int code, json::Value data,
                                   std::string_view format, const A&... args) {
  std::string message = fmtx::Sprintf(format, args...);
  Error err = New(message);
  return ResponseError(code, std::move(message), status, std::move(err), std::move(field), std::move(data));
}

template <class... A>
ResponseError NewResponse(int status, int code, json::Value data, std::string_view format, const A&... args) {
  return NewResponseWithField(status, std::string(), code, std::move(data), format, args...);
}

template <class... A>
ResponseError New400ErrResponseWithField(std::string field, int code, json::Value data, std::string_view format,
                                         const A&... args) {
  return NewResponseWithField(400, std::move(field), code, std::move(data), format, args...);
}

template <class... A>
ResponseError New400ErrResponse(int code, json::Value data, std::string_view format, const A&... args) {
  return NewResponseWithField(400, std::string(), code, std::move(data), format, args...);
}

// Data is always an empty object.
template <class... A>
ResponseError New400Response(int code, std::string_view format, const A&... args) {
  return New400ErrResponse(code, json::Value::object(), format, args...);
}

// err as a ResponseError when it is one itself (one wrapped inside another
// error is not looked for), else nullptr.
const ResponseError* UnWrapResponse(const std::exception& err) noexcept;
const ResponseError* UnWrapResponse(const Error& err) noexcept;

namespace detail {
// What New400Response and NewResponse make of a message without verbs, built
// without the formatter so that no other module's static state is needed.
inline ResponseError Predefined(int status, int code, const char* message, json::Value data) {
  return ResponseError(code, message, status, New(message), std::string(), std::move(data));
}
}  // namespace detail

// The predefined errors. Inline variables: every translation unit that
// includes this header initialises them before its own namespace-scope
// variables, so they are ready even for other modules' static initialisers.
// Never modified.
inline const ResponseError ErrBadRequest = detail::Predefined(400, 400, "请求发生错误", json::Value::object());
inline const ResponseError ErrInvalidParent = detail::Predefined(400, 400, "无效的父级节点", json::Value::object());
inline const ResponseError ErrNotAllowDeleteWithChild =
    detail::Predefined(400, 400, "含有子级，不能删除", json::Value::object());
inline const ResponseError ErrNotAllowDelete = detail::Predefined(400, 400, "资源不允许删除", json::Value::object());
inline const ResponseError ErrInvalidUserName = detail::Predefined(400, 400, "无效的用户名", json::Value::object());
inline const ResponseError ErrInvalidPassword = detail::Predefined(400, 400, "无效的密码", json::Value::object());
inline const ResponseError ErrInvalidUser = detail::Predefined(400, 400, "无效的用户", json::Value::object());
inline const ResponseError ErrUserDisable =
    detail::Predefined(400, 400, "用户被禁用，请联系管理员", json::Value::object());
inline const ResponseError ErrNoPerm = detail::Predefined(401, 401, "无访问权限", nullptr);
inline const ResponseError ErrInvalidToken = detail::Predefined(401, 401, "令牌失效", nullptr);
inline const ResponseError ErrNotToken = detail::Predefined(401, 401, "未找到令牌", nullptr);
// WrapResponseWithField around a plain error of the same text.
inline const ResponseError ErrNotFound =
    ResponseError(100030002, "资源不存在", 400, WithStack(New("资源不存在")), std::string(), nullptr);
inline const ResponseError ErrMethodNotAllow = detail::Predefined(405, 405, "方法不被允许", nullptr);
inline const ResponseError ErrTooManyRequests = detail::Predefined(429, 429, "请求过于频繁", nullptr);
inline const ResponseError ErrInternalServer = detail::Predefined(500, 500, "服务器发生错误", nullptr);

}  // namespace service::errors
