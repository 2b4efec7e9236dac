/*
 * Turns route patterns into segment lists when routes are added and, for each request, scores the
 * path against the routes of its method and runs the chain of the best one. Groups only join
 * prefixes and middlewares; AddRoute stores the finished result in the engine, so a route no
 * longer depends on its group. Patterns and request paths go through the same split, which lets
 * Match compare them segment by segment. The no-route chain is kept ready-made and must be rebuilt
 * whenever either of its two halves grows.
 */
#include "service/web/engine/engine.h"

#include <stdexcept>

namespace service::web::engine {

namespace {

enum class SegmentKind { Static, Param, CatchAll };

struct Segment {
  SegmentKind kind;
  std::string text;  // the static text, or the parameter's name
};

// The views point into the caller's text, which must outlive them. Only one leading slash is
// dropped and empty pieces are kept: "/a/" gives "a" and "", so it differs from "/a", and "/"
// gives one empty piece.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> ParsePattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("path must begin with '/': " + pattern);
  std::vector<Segment> out;
  const std::vector<std::string_view> parts = SplitPath(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) {
      if (part.size() == 1) throw std::logic_error("wildcards must be named: " + pattern);
      const bool catch_all = part.front() == '*';
      if (catch_all && i + 1 != parts.size()) throw std::logic_error("catch-all must end the path: " + pattern);
      out.push_back(Segment{catch_all ? SegmentKind::CatchAll : SegmentKind::Param, std::string(part.substr(1))});
    } else {
      out.push_back(Segment{SegmentKind::Static, std::string(part)});
    }
  }
  return out;
}

// One slash joins the two: "/" with "/core" gives "/core", and "/core" with "ws" gives "/core/ws".
// An empty relative path returns the base unchanged, whereas "/" turns "/core" into "/core/", a
// different route.
std::string JoinPaths(const std::string& base, std::string_view relative) {
  if (relative.empty()) return base;
  std::string out = base;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

HandlersChain Combine(const HandlersChain& a, HandlersChain b) {
  HandlersChain out = a;
  for (HandlerFunc& h : b) out.push_back(std::move(h));
  return out;
}

}  // namespace

struct Engine::Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  HandlersChain chain;

  // The match's rank (higher is more specific: static segments first), or -1
  // when the path does not match; params receives the parameters.
  long Match(const std::vector<std::string_view>& parts, std::vector<RequestContext::Param_>& params) const {
    // The rank is built as base-3 digits, one a segment: 2 for static, 1 for a parameter, 0 for a
    // catch-all. On the path /core/ws/static the all-static pattern scores 26 and /core/ws/:type
    // 25, so the static one wins.
    params.clear();
    long rank = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      if (s.kind == SegmentKind::CatchAll) {
        if (i >= parts.size()) return -1;
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) {
          rest += '/';
          rest += parts[j];
        }
        params.push_back({s.text, std::move(rest)});
        return rank * 3;
      }
      if (i >= parts.size()) return -1;
      if (s.kind == SegmentKind::Static) {
        if (parts[i] != s.text) return -1;
        rank = rank * 3 + 2;
      } else {
        if (parts[i].empty()) return -1;
        params.push_back({s.text, std::string(parts[i])});
        rank = rank * 3 + 1;
      }
    }
    return parts.size() == segments.size() ? rank : -1;
  }
};

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

// Copies the middlewares, so one added to this group later does not reach the sub-group.
RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) {
  return RouterGroup(engine_, JoinPaths(base_, relative), Combine(handlers_, std::move(handlers)));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  // Tested before the middlewares are joined in, since those would hide an empty list.
  if (handlers.empty()) throw std::logic_error("there must be at least one handler");
  engine_->AddRoute(std::string(method), JoinPaths(base_, relative), Combine(handlers_, std::move(handlers)));
}

void RouterGroup::Any(std::string_view relative, HandlerFunc handler) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(method, relative, {handler});
  }
}

Engine::Engine() : RouterGroup(this, "/", {}) {}

// Defaulted here, where Route is a complete type, as destroying the unique_ptrs requires.
Engine::~Engine() = default;

Engine& Engine::Use(HandlerFunc middleware) {
  RouterGroup::Use(std::move(middleware));
  RebuildNoRoute();
  return *this;
}

void Engine::NoRoute(HandlerFunc handler) {
  no_route_.push_back(std::move(handler));
  RebuildNoRoute();
}

void Engine::RebuildNoRoute() { all_no_route_ = Combine(handlers_, no_route_); }

void Engine::AddRoute(std::string method, std::string path, HandlersChain chain) {
  auto route = std::make_unique<Route>();
  route->segments = ParsePattern(path);
  // Compares the text alone: /a/:id and /a/:name are both accepted for one method and tie at rank
  // 7.
  for (const auto& r : routes_) {
    if (r->method == method && r->pattern == path) {
      throw std::logic_error("handlers are already registered for path '" + path + "'");
    }
  }
  route->method = std::move(method);
  route->pattern = std::move(path);
  route->chain = std::move(chain);
  routes_.push_back(std::move(route));
}

void Engine::HandleContext(RequestContext& c) const {
  const std::vector<std::string_view> parts = SplitPath(c.Path());
  const Route* best = nullptr;
  long best_rank = -1;
  std::vector<RequestContext::Param_> params;
  std::vector<RequestContext::Param_> best_params;
  for (const auto& r : routes_) {
    if (r->method != c.Method()) continue;
    const long rank = r->Match(parts, params);
    // Strictly greater, so on a tie the route added first stays. The parameters are copied only
    // for a new best, because a failed Match may leave some in params.
    if (rank > best_rank) {
      best_rank = rank;
      best = r.get();
      best_params = params;
    }
  }
  if (best != nullptr) {
    c.SetRoute(&best->chain, best->pattern, std::move(best_params));
  } else {
    c.SetRoute(&all_no_route_, std::string(), {});
    // The no-route reply stands unless a handler writes another one.
    c.Status(404);
  }
  c.Next();
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back(RouteInfo{r->method, r->pattern});
  return out;
}

}  // namespace service::web::engine
