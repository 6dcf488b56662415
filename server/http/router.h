// The route table: method and literal path to handler, a fallback for every other path, and the
// body limit each route reads under. One table serves HTTP/1.1 and HTTP/2 alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"

namespace zorvi::server {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;
  Handler handler;
  bool websocket = false;  // a GET that must be a WebSocket upgrade
  std::size_t body_limit = kDefaultBodyLimit;
  // When set, a declared length above `body_limit` is refused before the body is read.
  bool refuse_declared_length = false;
};

// What serves one request, decided from its method and path before the body is read.
struct RouteMatch {
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  bool refuse_declared_length = false;
  bool websocket = false;
  // POST handlers read the body; for the others a body over the limit is dropped unread
  // instead of refused.
  bool reads_body = false;
  // The handler answers at once, never blocking nor computing long, so it runs on the
  // connection's own thread; the others run on the runtime's workers.
  bool quick = false;
};

class Router {
 public:
  // Adds a route; an empty path, one not beginning with "/", or a method and path already held
  // fails with an Error.
  void add(Route route);
  void get(std::string path, Handler handler);
  void post(std::string path, Handler handler, std::size_t body_limit = kDefaultBodyLimit);
  void websocket(std::string path, Handler handler);

  // Serves every path that no route holds; `quick` as in RouteMatch.
  void set_fallback(Handler handler, bool quick = false);

  // Wraps every route added so far, and the fallback, in `layer`; later routes are not wrapped.
  void layer(const std::function<Handler(Handler)>& layer);

  // Adds every route of `other`; a method and path held by both fails with an Error.
  void merge(Router other);

  RouteMatch find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Handler fallback_;
  bool fallback_quick_ = false;
};

// The reply for a request whose body is over its route's limit while being read.
HttpResponse body_too_large_reply();
// The reply for a declared length over the limit of a route that refuses it up front.
HttpResponse declared_length_too_large_reply();

}  // namespace zorvi::server
