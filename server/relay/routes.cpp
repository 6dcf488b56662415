/*
 * Answers a relay request in two stages: refusals go out as plain HTTP responses, and only a
 * request that passes is upgraded to a WebSocket and given to send_socket or recv_socket. Each
 * public factory returns a handler that shares ownership of the module and the configuration, and
 * every call of it starts one coroutine. Both coroutines resolve the room through requested_room,
 * but the producer's refuses a request without one while the listener's passes the empty optional
 * on.
 */
#include "server/relay/routes.h"

#include <utility>
#include <variant>

#include "base/error.h"
#include "server/http/utils.h"
#include "server/protocol/queries.h"
#include "server/protocol/rejection.h"
#include "server/relay/listener_session.h"
#include "server/relay/producer_session.h"
#include "server/relay/yeno_module.h"
#include "server/session/api_key.h"
#include "server/session/upgrade.h"

namespace zorvi::server::relay {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";
constexpr const char* kSessionError = "yeno";

asio::awaitable<HttpResponse> serve_producer(HttpRequest& request,
                                             std::shared_ptr<const YenoModule> module,
                                             std::shared_ptr<const Config> config) {
  auto accepted = accept_query_request<YenoStreamingQuery>(request, config->authorized_ids,
                                                           "handling yeno-streaming send query",
                                                           read_yeno_streaming_query);
  if (auto* refusal = std::get_if<HttpResponse>(&accepted)) co_return std::move(*refusal);
  std::optional<std::string> room =
      requested_room(request.headers, std::get<YenoStreamingQuery>(accepted).room_id);
  if (!room) co_return error_reply(HttpError(Error("no room_id")));
  // The callback owns the room name and a share of the module, so it needs neither the request nor
  // this coroutine's frame.
  co_return upgrade_with_error_log(
      kRouteTarget, kSessionError,
      [module = std::move(module), room = std::move(*room)](
          std::shared_ptr<WebSocketSession> socket) { return send_socket(module, socket, room); });
}

asio::awaitable<HttpResponse> serve_listener(HttpRequest& request,
                                             std::shared_ptr<const YenoModule> module,
                                             std::shared_ptr<const Config> config) {
  YenoStreamingQuery query;
  try {
    // A request without a query string is parsed as an empty one.
    query = read_yeno_streaming_query(request.query.value_or(""));
  } catch (const Rejection& r) {
    co_return HttpResponse::text(static_cast<unsigned>(r.status()), r.body());
  }
  log_handling_query("handling yeno-streaming query", request.headers);
  // With auth_recv off, the short circuit skips the key check altogether.
  if (module->auth_recv() &&
      !key_accepted(request.headers, query.auth_id, config->authorized_ids)) {
    co_return HttpResponse::empty(401);
  }
  co_return upgrade_with_error_log(
      kRouteTarget, kSessionError,
      [module = std::move(module), room = requested_room(request.headers, query.room_id)](
          std::shared_ptr<WebSocketSession> socket) { return recv_socket(module, socket, room); });
}

}  // namespace

std::optional<std::string> requested_room(const Headers& headers,
                                          const std::optional<std::string>& query_room) {
  if (const auto header = headers.get("room_id")) {
    // A header that fails this check ends the lookup without falling back: with "b" in the query
    // the result is still nullopt, whereas a readable header "a" would win over "b".
    if (!is_visible_ascii(*header)) return std::nullopt;
    return std::string(*header);
  }
  return query_room;
}

Handler yeno_streaming_send(std::shared_ptr<const YenoModule> module,
                            std::shared_ptr<const Config> config) {
  // The captures are copied into each call, so the handler can serve many requests; the request
  // itself is passed by reference and must outlive the coroutine.
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_producer(request, module, config);
  };
}

Handler yeno_streaming(std::shared_ptr<const YenoModule> module,
                       std::shared_ptr<const Config> config) {
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_listener(request, module, config);
  };
}

}  // namespace zorvi::server::relay
