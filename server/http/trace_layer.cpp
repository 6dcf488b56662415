/*
 * Wraps a handler so that its start, outcome and duration are logged while its response or
 * exception passes on unchanged. The masked target and the start time are taken before the inner
 * handler is awaited, and the later events for the request reuse them.
 */
#include "server/http/trace_layer.h"

#include <chrono>

#include "server/http/query.h"
#include "server/logging/log.h"

namespace zorvi::server {
namespace {

constexpr const char* kTarget = "zorvi_server::http";

// Whole milliseconds, cut rather than rounded: 1.9 ms reads "1 ms" and anything faster than 1 ms
// reads "0 ms".
std::string latency_text(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
         " ms";
}

}  // namespace

Handler trace_layer(Handler inner) {
  // The coroutine reaches `inner` through this closure, so the Handler must stay alive until the
  // reply is done.
  return [inner = std::move(inner)](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    // A span cannot stay open across the handler's suspension points (spans belong to a
    // thread), so each event carries the request's fields itself.
    const std::string uri = target_for_log(request.target);
    const auto start = std::chrono::steady_clock::now();
    ZLOG_DEBUG(kTarget, "started processing request",
               {{"method", request.method}, {"uri", uri}, {"version", request.version}});
    HttpResponse response;
    try {
      response = co_await inner(request);
    } catch (...) {
      ZLOG_ERROR(kTarget, "response failed",
                 {{"method", request.method},
                  {"uri", uri},
                  {"version", request.version},
                  {"latency", log::display(latency_text(start))}});
      // Rethrown after logging, so the caller still decides the reply.
      throw;
    }
    const std::string latency = latency_text(start);
    ZLOG_DEBUG(kTarget, "finished processing request",
               {{"method", request.method},
                {"uri", uri},
                {"version", request.version},
                {"latency", log::display(latency)},
                {"status", response.status}});
    // A 503 is thus logged twice, at DEBUG above and at ERROR here; a 404 only at DEBUG.
    if (response.status >= 500 && response.status <= 599) {
      ZLOG_ERROR(
          kTarget, "response failed",
          {{"method", request.method},
           {"uri", uri},
           {"version", request.version},
           {"classification", log::display("Status code: " + std::to_string(response.status))},
           {"latency", log::display(latency)}});
    }
    co_return response;
  };
}

}  // namespace zorvi::server
