// The upgrade every WebSocket route answers with once a request is accepted: the session runs
// on the upgraded connection, and whatever it throws ends it with one ERROR line.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "server/http/message.h"
#include "server/http/websocket.h"
#include "server/session/api_key.h"

namespace zorvi::server {

using SessionRoutine = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketSession>)>;

// HttpResponse::upgrade running `session`; an exception from it is logged as ERROR `message`
// on `target` with `err` (its full form) and goes no further.
HttpResponse upgrade_with_error_log(const char* target, const char* message,
                                    SessionRoutine session);

// The answer of a WebSocket route whose sessions take a query: the refusal of
// accept_query_request, or the upgrade to `session(socket, query)` with its errors logged as
// ERROR `error_message` on target "zorvi_server".
template <class Query, class ReadQuery, class Session>
HttpResponse accept_query_and_upgrade(const HttpRequest& request,
                                      const std::set<std::string>& authorized_ids,
                                      const char* log_message, ReadQuery&& read_query,
                                      const char* error_message, Session session) {
  auto accepted = accept_query_request<Query>(request, authorized_ids, log_message,
                                              std::forward<ReadQuery>(read_query));
  if (auto* refusal = std::get_if<HttpResponse>(&accepted)) return std::move(*refusal);
  return upgrade_with_error_log(
      "zorvi_server", error_message,
      [session = std::move(session), query = std::get<Query>(std::move(accepted))](
          std::shared_ptr<WebSocketSession> socket) { return session(std::move(socket), query); });
}

}  // namespace zorvi::server
