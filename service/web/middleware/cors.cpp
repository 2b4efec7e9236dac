/*
 * Builds the CORS handler from its configuration and a matching predicate that tells which
 * requests the handler answers itself. Settings are checked and joined into header values once,
 * when the handler is made; each request then passes through, is refused with 403, or gets its
 * headers and, for OPTIONS, ends with 204.
 */
#include "service/web/middleware/cors.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/web/middleware/origin.h"

namespace service::web::middleware {

namespace {

// Empty items are dropped so that no stray comma appears: "get", "", "POST" with upper set gives
// "GET,POST".
std::string Join(const std::vector<std::string>& items, bool upper) {
  std::string out;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (!out.empty()) out += ',';
    for (char ch : item) {
      out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
  }
  return out;
}

struct Settings {
  bool all_origins = false;
  std::vector<std::string> origins;
  std::string methods;
  std::string headers;
  bool credentials = false;
  std::int64_t max_age = 0;
};

// Whether the request comes from another origin than its host's.
bool CrossOrigin(const RequestContext& c, const std::string& origin) {
  if (origin.empty()) return false;
  const std::string host = c.GetHeader("Host");
  return origin != "http://" + host && origin != "https://" + host;
}

}  // namespace

void ValidateCORS(const CORS& cfg) {
  if (cfg.AllowOrigins.empty()) throw std::invalid_argument("conflict settings: all origins disabled");
  bool any = false;
  for (const std::string& origin : cfg.AllowOrigins) {
    if (origin == "*") {
      any = true;
      continue;
    }
    if (origin.find('*') == std::string::npos && !origin.starts_with("http://") && !origin.starts_with("https://")) {
      throw std::invalid_argument("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  // Tested after the loop because "*" may stand anywhere in the list; a malformed origin is
  // therefore reported first.
  if (any && cfg.AllowCredentials) {
    throw std::invalid_argument("conflict settings: all origins enabled together with credentials");
  }
}

SkipperFunc CORSAnswers(const CORS& cfg) {
  return [origins = cfg.AllowOrigins](const RequestContext& c) {
    const std::string origin = c.GetHeader("Origin");
    // Mirrors the two aborting branches of CORSMiddleware, 403 and 204; a change to one must be
    // made in the other.
    return CrossOrigin(c, origin) && (!OriginListed(origins, origin) || c.Method() == "OPTIONS");
  };
}

HandlerFunc CORSMiddleware(const CORS& cfg) {
  ValidateCORS(cfg);
  Settings s;
  s.all_origins = std::find(cfg.AllowOrigins.begin(), cfg.AllowOrigins.end(), "*") != cfg.AllowOrigins.end();
  s.origins = cfg.AllowOrigins;
  s.methods = Join(cfg.AllowMethods, true);
  s.headers = Join(cfg.AllowHeaders, false);
  s.credentials = cfg.AllowCredentials;
  s.max_age = cfg.MaxAge;
  return [s = std::move(s)](RequestContext& c) {
    const std::string origin = c.GetHeader("Origin");
    if (!CrossOrigin(c, origin)) {
      c.Next();  // none, or the same origin
      return;
    }
    if (!OriginListed(s.origins, origin)) {
      c.AbortWithStatus(403);
      return;
    }
    c.Header("Access-Control-Allow-Origin", s.all_origins ? "*" : origin);
    // The answer names the caller's origin here, so a cache must keep it per origin; with "*" it
    // is the same for all.
    if (!s.all_origins) c.AddHeader("Vary", "Origin");
    if (s.credentials) c.Header("Access-Control-Allow-Credentials", "true");
    if (c.Method() == "OPTIONS") {
      if (!s.methods.empty()) c.Header("Access-Control-Allow-Methods", s.methods);
      if (!s.headers.empty()) c.Header("Access-Control-Allow-Headers", s.headers);
      if (s.max_age > 0) c.Header("Access-Control-Max-Age", std::to_string(s.max_age));
      if (!s.all_origins) {
        c.AddHeader("Vary", "Access-Control-Request-Method");
        c.AddHeader("Vary", "Access-Control-Request-Headers");
      }
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace service::web::middleware
