// One HTTP request as the handlers and middlewares of the engine see it: the
// request (method, path, headers, query, body), the per-request named values,
// the call context, the position in the handler chain and the reply being
// built. The reply is buffered: the server writes it after the chain returns.
//
// Threads: a RequestContext belongs to the one worker thread that runs its
// chain; it is never shared. The server builds it on the connection's strand
// and reads the reply there after the chain has returned.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"

namespace service::web::engine {

class RequestContext;
class WebsocketConn;  // websocket_conn.h

// A middleware or handler.
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;
// Work a request needs before its chain that waits on another process
// without holding a thread: it starts the work and returns; done() (once,
// from any thread) lets the chain run. What it found it leaves in the
// request's named values for the chain.
using PrepareFunc = std::function<void(RequestContext&, std::function<void()> done)>;
// first, then second once first is done; either may be empty.
PrepareFunc PrepareInTurn(PrepareFunc first, PrepareFunc second);

// Receives the accepted websocket of an upgraded request, on the
// connection's strand (see websocket_conn.h). It must not block.
using UpgradeFunc = std::function<void(std::shared_ptr<WebsocketConn>)>;

struct HeaderField {
  std::string Name;
  std::string Value;
};
using Headers = std::vector<HeaderField>;

class RequestContext {
 public:
  // target is the request target ("/path?query"); the path is percent-decoded.
  RequestContext(std::string method, std::string target, Headers headers = {}, std::string body = {},
                 std::string client_ip = {}, context::Context ctx = context::Background());

  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- the request
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The route pattern that matched ("/core/ws/:type"); empty for none.
  const std::string& FullPath() const { return full_path_; }
  // The first value of the header (names in any case); "" when absent.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const Headers& RequestHeaders() const { return request_headers_; }
  // Sets the request header for the handlers after this point (names in any
  // case), replacing earlier values; an empty value is kept.
  void SetRequestHeader(std::string_view name, std::string_view value);
  // The first value of the query parameter, percent-decoded; "" when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  // The path parameter of the matched route (":type", "*any"); "" when absent.
  std::string Param(std::string_view name) const;
  const std::string& Body() const { return body_; }
  // The peer's address, without the port.
  const std::string& ClientIP() const { return client_ip_; }
  // Whether the request asks for a websocket (Connection: upgrade and
  // Upgrade: websocket).
  bool IsWebsocket() const;

  // ---- the call context of the request (deadline, log fields, trace)
  const context::Context& RequestCtx() const { return ctx_; }
  void SetRequestCtx(context::Context ctx) { ctx_ = std::move(ctx); }

  // ---- named values, kept for the request's life
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- before the chain (PrepareFunc)
  // A prepare step found that the chain refuses the request (a token that
  // failed its check) before the middlewares of later steps run: those
  // steps leave it alone.
  void MarkRefusedAhead() { refused_ahead_ = true; }
  bool RefusedAhead() const { return refused_ahead_; }

  // ---- the handler chain
  // Runs the handlers after the current one; returns when they have.
  void Next();
  // No later handler runs; the current one carries on.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);

  // ---- the reply (buffered; the default is status 200 with no body)
  void Status(int status) { status_ = status; }
  int StatusCode() const { return status_; }
  // Sets the header, replacing earlier values; an empty value is kept.
  void Header(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string ResponseHeader(std::string_view name) const;
  bool HasResponseHeader(std::string_view name) const;
  const Headers& ResponseHeaders() const { return response_headers_; }
  // Status, Content-Type and body in one; a later call replaces them.
  void Data(int status, std::string_view content_type, std::string body);
  std::string& ResponseBody() { return response_body_; }
  const std::string& ResponseBody() const { return response_body_; }
  // Whether Data (or Upgrade) has been called.
  bool Written() const { return written_; }

  // ---- websocket
  // Takes the connection over for a websocket once the chain has returned:
  // the server answers the handshake (with the reply headers set so far) and
  // hands the accepted stream to on_open. Returns false, changing nothing,
  // when the request is no websocket upgrade.
  bool Upgrade(UpgradeFunc on_open);
  bool Upgraded() const { return static_cast<bool>(on_upgrade_); }
  const UpgradeFunc& OnUpgrade() const { return on_upgrade_; }

  // ---- for the engine
  struct Param_ {
    std::string Key;
    std::string Value;
  };
  void SetRoute(const HandlersChain* handlers, std::string full_path, std::vector<Param_> params);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  std::string full_path_;
  Headers request_headers_;
  std::string body_;
  std::string client_ip_;
  context::Context ctx_;
  std::vector<Param_> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  bool refused_ahead_ = false;

  const HandlersChain* handlers_ = nullptr;
  std::ptrdiff_t index_ = -1;

  int status_ = 200;
  Headers response_headers_;
  std::string response_body_;
  bool written_ = false;
  UpgradeFunc on_upgrade_;
};

// Sends a normal close frame on a websocket taken over and releases it once
// the close is done (on the connection's strand; returns at once).
void CloseWebsocket(std::shared_ptr<WebsocketConn> conn);

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// Percent-decoding ("+" stays as it is unless plus_as_space); invalid escapes
// are kept as they stand.
std::string Unescape(std::string_view text, bool plus_as_space);

}  // namespace service::web::engine
