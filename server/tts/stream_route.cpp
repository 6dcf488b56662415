/*
 * Decides whether a GET on the streaming route gets a plain HTTP refusal or a WebSocket upgrade.
 * The query is parsed first, then the key is checked, then the step limit, and the first check
 * that fails gives the reply. The upgrade callback carries the module and the parsed query into
 * the session.
 */
#include "server/tts/stream_route.h"

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "server/session/api_key.h"
#include "server/session/upgrade.h"
#include "server/logging/log.h"
#include "server/protocol/queries.h"
#include "server/protocol/rejection.h"
#include "server/tts/request_limits.h"
#include "server/tts/stream_session.h"
#include "server/tts/tts_module.h"

namespace zorvi::server {

namespace {

constexpr const char* kRouteTarget = "zorvi_server";

HttpResponse rejection_reply(const Rejection& r) {
  return HttpResponse::text(static_cast<unsigned>(r.status()), r.body());
}

asio::awaitable<HttpResponse> serve_request(HttpRequest& request,
                                            std::shared_ptr<const TtsModule> module,
                                            std::shared_ptr<const Config> config) {
  TtsStreamingQuery query;
  try {
    query = read_tts_streaming_query(request.query.value_or(""));
  } catch (const Rejection& r) {
    co_return rejection_reply(r);
  }
  ZLOG_INFO(kRouteTarget, "handling tts streaming query Query(" + log_form(query) + ")");
  // The key may come from the query's auth_id, so the parse has to come first; a malformed query
  // gets its 400 even without a key.
  if (!key_accepted(request.headers, query.auth_id, config->authorized_ids)) {
    co_return HttpResponse::empty(401);
  }
  try {
    // Bounded before the upgrade: the state's grids are sized from it, and a refused request
    // never waits for the module.
    checked_max_seq_len(query.max_seq_len, kDefaultStreamSteps, module->parts().max_seq_len_cap);
  } catch (const Rejection& r) {
    co_return rejection_reply(r);
  }
  co_return upgrade_with_error_log(kRouteTarget, "tts",
                                   [module = std::move(module), query = std::move(query)](
                                       std::shared_ptr<WebSocketSession> socket) {
                                     // This lambda is not mutable, so module and query are copied
                                     // into the session coroutine's parameters and do not depend
                                     // on the callback object.
                                     return handle_tts_socket(std::move(socket), module, query);
                                   });
}

}  // namespace

Handler tts_streaming_handler(std::shared_ptr<const TtsModule> module,
                              std::shared_ptr<const Config> config) {
  // A plain lambda, not a coroutine: serve_request keeps its own copies of both pointers. The
  // request is only referenced and must outlive the returned awaitable.
  return [module = std::move(module), config = std::move(config)](HttpRequest& request) {
    return serve_request(request, module, config);
  };
}

}  // namespace zorvi::server
