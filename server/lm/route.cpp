/*
 * Answers a conversation request with either an empty 401 or an upgrade whose callback runs the
 * session on the new socket. The handler keeps the module and configuration and gives each request
 * its own pointers to them.
 */
#include "server/lm/route.h"

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "server/lm/lm_module.h"
#include "server/lm/session.h"
#include "server/logging/log.h"
#include "server/protocol/queries.h"
#include "server/session/api_key.h"
#include "server/session/upgrade.h"

namespace zorvi::server::lm {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

// The route reads `auth_id` alone; a query it cannot decode carries none.
std::optional<std::string> query_auth_id(const HttpRequest& request) {
  try {
    return read_asr_streaming_query(request.query.value_or("")).auth_id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `request` is a reference, which the coroutine's frame does not keep alive, so the caller must
// hold it until the reply is ready. The two pointers are taken by value and live in the frame.
asio::awaitable<HttpResponse> serve_request(HttpRequest& request,
                                            std::shared_ptr<const LmModule> module,
                                            std::shared_ptr<const Config> config) {
  if (const auto address = client_address(request.headers)) {
    ZLOG_INFO(kRouteTarget, "handling lm-streaming query", {{"addr", *address}});
  } else {
    ZLOG_INFO(kRouteTarget, "handling lm-streaming query");
  }
  // Tested before the upgrade, so a refused client gets an ordinary HTTP response.
  if (!key_accepted(request.headers, query_auth_id(request), config->authorized_ids)) {
    co_return HttpResponse::empty(401);
  }
  co_return upgrade_with_error_log(
      kRouteTarget, "lm", [module = std::move(module)](std::shared_ptr<WebSocketSession> socket) {
        // The captured pointer is const in this lambda, so the session receives a copy and keeps
        // the module alive itself.
        return handle_socket(std::move(socket), module);
      });
}

}  // namespace

Handler lm_streaming_handler(std::shared_ptr<const LmModule> module,
                             std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_request(request, module, config);
  };
}

}  // namespace zorvi::server::lm
