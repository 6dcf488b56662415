/*
 * Keeps a list of routes and picks the handler for a request by exact path and method.
 * Registration goes through add, which throws on a malformed path or a duplicate, and layer then
 * wraps the handlers present at that moment. Lookup hands back a copy of the handler with the
 * route's limits, or a substitute handler when no route fits, so callers need no separate path for
 * a miss.
 */
#include "server/http/router.h"

#include <algorithm>

#include "base/error.h"

namespace zorvi::server {
namespace {

bool same_method(std::string_view route_method, std::string_view request_method) {
  // A GET route answers HEAD as well; the connection drops the body.
  return route_method == request_method || (route_method == "GET" && request_method == "HEAD");
}

Handler method_not_allowed(std::string allow) {
  // The coroutine reads allow from the closure, so the handler object must outlive the call it
  // started.
  return [allow = std::move(allow)](HttpRequest&) -> asio::awaitable<HttpResponse> {
    HttpResponse r = HttpResponse::empty(405);
    r.headers.add("allow", allow);
    co_return r;
  };
}

Handler not_found() {
  return [](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return HttpResponse::empty(404); };
}

}  // namespace

void Router::add(Route route) {
  if (route.path.empty() || route.path.front() != '/') {
    throw Error("invalid route path \"" + route.path + "\": a path must begin with \"/\"");
  }
  // Only an equal method and path clash. A websocket route is stored as GET, so it cannot share a
  // path with a plain GET route.
  const bool taken = std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
    return r.method == route.method && r.path == route.path;
  });
  if (taken) {
    throw Error("overlapping route: " + route.method + " " + route.path + " is already routed");
  }
  routes_.push_back(std::move(route));
}

void Router::get(std::string path, Handler handler) {
  add(Route{"GET", std::move(path), std::move(handler)});
}

void Router::post(std::string path, Handler handler, std::size_t body_limit) {
  Route r{"POST", std::move(path), std::move(handler)};
  r.body_limit = body_limit;
  add(std::move(r));
}

void Router::websocket(std::string path, Handler handler) {
  Route r{"GET", std::move(path), std::move(handler)};
  r.websocket = true;
  add(std::move(r));
}

void Router::set_fallback(Handler handler, bool quick) {
  fallback_ = std::move(handler);
  fallback_quick_ = quick;
}

// Routes added later stay unwrapped, as do the built-in 404 and 405 replies. The last layer is
// outermost: layer(a) and then layer(b) gives b(a(handler)).
void Router::layer(const std::function<Handler(Handler)>& layer) {
  for (auto& r : routes_) r.handler = layer(std::move(r.handler));
  if (fallback_) fallback_ = layer(std::move(fallback_));
}

// This router's own fallback wins over the other's. A clash throws from add, with the routes
// before it already merged.
void Router::merge(Router other) {
  for (auto& r : other.routes_) add(std::move(r));
  if (other.fallback_ && !fallback_) {
    fallback_ = std::move(other.fallback_);
    fallback_quick_ = other.fallback_quick_;
  }
}

RouteMatch Router::find(std::string_view method, std::string_view path) const {
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (same_method(r.method, method)) {
      return RouteMatch{r.handler, r.body_limit, r.refuse_declared_length, r.websocket,
                        r.method == "POST"};
    }
    // The path is known but not under this method, so its methods are gathered: DELETE on a path
    // with GET and POST routes, added in that order, yields "GET,HEAD,POST".
    if (!allow.empty()) allow += ",";
    allow += r.method;
    if (r.method == "GET") allow += ",HEAD";
  }
  // A known path with the wrong method gets 405 even when a fallback is set; the fallback sees
  // only unknown paths.
  RouteMatch match{!allow.empty() ? method_not_allowed(std::move(allow))
                   : fallback_    ? fallback_
                                  : not_found()};
  match.quick = allow.empty() && fallback_ ? fallback_quick_ : true;
  return match;
}

HttpResponse body_too_large_reply() {
  return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

HttpResponse declared_length_too_large_reply() {
  return HttpResponse::text(413, "length limit exceeded");
}

}  // namespace zorvi::server
