// Helpers for tests that call handlers directly.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/connection.h"
#include "server/http/message.h"
#include "server/runtime/runtime.h"

namespace zorvi::server::testing {

inline HttpRequest request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  split_target(r);
  return r;
}

// Runs `handler` on a private runtime, as the server does, and returns its response.
inline HttpResponse call(const Handler& handler, HttpRequest req) {
  Runtime runtime(2);
  return runtime.block_on(handler(req));
}

}  // namespace zorvi::server::testing
