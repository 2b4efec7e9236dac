/*
 * Holds one request and its buffered reply, and steps through the handler chain. The constructor
 * splits the target into a decoded path and a raw query, SetRoute attaches the matched chain and
 * path parameters, and Next then runs the handlers by moving a shared index that Abort pushes out
 * of range. Handlers build the reply through Data, the header methods or Upgrade, which only
 * record state and do no I/O. Header names are compared without regard to ASCII case throughout.
 */
#include "service/web/engine/request_context.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "service/logger/logger.h"

namespace service::web::engine {

namespace {

// Half the maximum, so it lies beyond any real chain yet leaves room for the increments Next still
// makes after an abort, without overflow.
constexpr std::ptrdiff_t kAbortIndex = std::numeric_limits<std::ptrdiff_t>::max() / 2;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the comma-separated header value lists token (in any case).
bool ListsToken(std::string_view value, std::string_view token) {
  // Cuts one item per round and trims blanks around it: "keep-alive, Upgrade" yields "keep-alive",
  // then "Upgrade", which matches "upgrade". Whole items are compared, so "upgrades" does not
  // match.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// With one side empty the other is returned unwrapped; with both empty the result is empty too, so
// callers can still test it.
PrepareFunc PrepareInTurn(PrepareFunc first, PrepareFunc second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](RequestContext& c, std::function<void()> done) {
    // `c` and `second` are captured by reference, so the request and the returned function object
    // must both live until `first` has called its callback.
    first(c, [&c, &second, done = std::move(done)] {
      try {
        second(c, done);
      } catch (const std::exception& e) {
        // It never started: the chain goes on without it.
        logger::Errorf("http server: %s", e.what());
        done();
      }
    });
  };
}

// Folds only A to Z; other bytes, including those of UTF-8 text, must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Unescape(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must be inside the text, so a trailing "%4" is copied as it stands, as is "%zz".
    // For "%2F" the value is 2 * 16 + 15 = 47, a slash, and the index skips the two digits.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

RequestContext::RequestContext(std::string method, std::string target, Headers headers, std::string body,
                               std::string client_ip, context::Context ctx)
    : method_(std::move(method)),
      target_(std::move(target)),
      request_headers_(std::move(headers)),
      body_(std::move(body)),
      client_ip_(std::move(client_ip)),
      ctx_(std::move(ctx)) {
  // Works on target_, not on the moved-from parameter, so the views taken here stay valid. The
  // query is kept encoded, because decoding it now would make an escaped "&" look like a
  // separator.
  const std::size_t q = target_.find('?');
  std::string_view path = std::string_view(target_).substr(0, q);
  if (q != std::string::npos) raw_query_ = target_.substr(q + 1);
  // An absolute-form target ("http://host/path") names the path after the authority.
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // A plus sign in a path is literal, unlike in a query, hence false.
  path_ = Unescape(path, false);
  if (path_.empty()) path_.push_back('/');
}

std::string RequestContext::GetHeader(std::string_view name) const {
  for (const HeaderField& h : request_headers_) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

bool RequestContext::HasHeader(std::string_view name) const {
  return std::any_of(request_headers_.begin(), request_headers_.end(),
                     [&](const HeaderField& h) { return EqualFold(h.Name, name); });
}

// The old fields are erased before the new one is copied, so `name` and `value` must not be views
// into the stored headers.
void RequestContext::SetRequestHeader(std::string_view name, std::string_view value) {
  std::erase_if(request_headers_, [&](const HeaderField& h) { return EqualFold(h.Name, name); });
  request_headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

// Splits first and decodes each piece afterwards. For "a=1&b=&c", a gives "1", b and c both give
// an empty string, and d gives nullopt, a difference that Query hides.
std::optional<std::string> RequestContext::GetQuery(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string RequestContext::Query(std::string_view name) const { return GetQuery(name).value_or(std::string()); }

std::string RequestContext::Param(std::string_view name) const {
  for (const Param_& p : params_) {
    if (p.Key == name) return p.Value;
  }
  return {};
}

// Connection may list several tokens, such as "keep-alive, Upgrade", while Upgrade has to be
// exactly "websocket".
bool RequestContext::IsWebsocket() const {
  return ListsToken(GetHeader("Connection"), "upgrade") && EqualFold(GetHeader("Upgrade"), "websocket");
}

// Keys are unique: an existing value is replaced in place, which keeps Get's linear search to one
// match.
void RequestContext::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer is good only until Set adds another key, since the vector may then move its
// elements.
const std::any* RequestContext::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Handlers may call this again to wrap the later ones. With A, B, C, the first call runs A at 0;
// if A calls Next, B and C run inside it and the index reaches 3, so the outer loop ends when A
// returns. If A does not, the outer loop runs B and C itself.
void RequestContext::Next() {
  if (handlers_ == nullptr) return;
  ++index_;
  while (index_ >= 0 && index_ < static_cast<std::ptrdiff_t>(handlers_->size())) {
    (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::Abort() { index_ = kAbortIndex; }

bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

// Headers and body set earlier are kept; only the status changes.
void RequestContext::AbortWithStatus(int status) {
  status_ = status;
  written_ = true;
  Abort();
}

void RequestContext::Header(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

// Appends without a check, so a name can occur several times; Header is the replacing form.
void RequestContext::AddHeader(std::string_view name, std::string_view value) {
  response_headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

void RequestContext::DelHeader(std::string_view name) {
  std::erase_if(response_headers_, [&](const HeaderField& h) { return EqualFold(h.Name, name); });
}

std::string RequestContext::ResponseHeader(std::string_view name) const {
  for (const HeaderField& h : response_headers_) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

bool RequestContext::HasResponseHeader(std::string_view name) const {
  return std::any_of(response_headers_.begin(), response_headers_.end(),
                     [&](const HeaderField& h) { return EqualFold(h.Name, name); });
}

void RequestContext::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  Header("Content-Type", content_type);
  response_body_ = std::move(body);
  written_ = true;
}

// Checks before changing anything, so after false the handler can still send an ordinary reply.
// The handshake itself waits until the chain has returned.
bool RequestContext::Upgrade(UpgradeFunc on_open) {
  if (!IsWebsocket() || !on_open) return false;
  on_upgrade_ = std::move(on_open);
  status_ = 101;
  written_ = true;
  return true;
}

// The chain is borrowed, not copied, so it must outlive the request's run. The index goes to -1
// because Next increments before it runs a handler.
void RequestContext::SetRoute(const HandlersChain* handlers, std::string full_path, std::vector<Param_> params) {
  handlers_ = handlers;
  index_ = -1;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
}

}  // namespace service::web::engine
