// The HTTP engine: route groups, path parameters (":name" for one segment,
// "*name" for the rest of the path) and the handler chains.
//
// A route's chain is fixed when the route is added: the group's middlewares
// at that moment followed by its handlers, so middlewares added later do not
// run for routes added before them. The no-route chain is the engine's
// middlewares (all of them, whenever added) followed by the no-route handlers.
// There is no method-not-allowed reply: a path known under another method
// gets the no-route chain too.
//
// Threads: routes are added at start-up by one thread; afterwards the engine
// is read-only and HandleContext may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/engine/request_context.h"

namespace service::web::engine {

class Engine;

class RouterGroup {
 public:
  // Appends middlewares for the routes added to this group from now on.
  RouterGroup& Use(HandlerFunc middleware);
  // A sub-group under base + relative with this group's middlewares and these.
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {});

  // Adds a route. Throws std::logic_error for an empty chain, a malformed
  // pattern or a pattern that is already taken for the method.
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view relative, HandlerFunc handler) { Handle("GET", relative, {std::move(handler)}); }
  void POST(std::string_view relative, HandlerFunc handler) { Handle("POST", relative, {std::move(handler)}); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  void Any(std::string_view relative, HandlerFunc handler);

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

struct RouteInfo {
  std::string Method;
  std::string Path;
};

class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Appends a middleware of the engine: it runs for the routes added from
  // now on and for every request that matches no route.
  Engine& Use(HandlerFunc middleware);
  // The handlers for a request that matches no route (after the middlewares).
  void NoRoute(HandlerFunc handler);

  // Finds the request's route and runs its chain (or the no-route chain).
  void HandleContext(RequestContext& c) const;

  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Route;
  void AddRoute(std::string method, std::string path, HandlersChain chain);
  void RebuildNoRoute();

  std::vector<std::unique_ptr<Route>> routes_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
};

}  // namespace service::web::engine
