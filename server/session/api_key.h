// What every module route checks of a request before it is served: the API key (the
// "varnok-api-key" header, else the query's `auth_id`) and the client address it logs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/http/message.h"
#include "server/protocol/rejection.h"

namespace zorvi::server {

// The header that carries the key; the query's `auth_id` is used only when it is absent.
inline constexpr std::string_view kApiKeyHeader = "varnok-api-key";

// True when `key` is one of `authorized_ids` (an empty set admits nobody). Every key is
// compared in full, so the time taken does not tell how much of a key matched.
bool is_authorized_key(std::string_view key, const std::set<std::string>& authorized_ids);

// The request's key (header first, else `query_auth_id`) checked against `authorized_ids`.
bool check_api_key(const Headers& headers, const std::optional<std::string>& query_auth_id,
                   const std::set<std::string>& authorized_ids);

// Visible ASCII (32 to 126) or a tab throughout.
bool is_visible_ascii(std::string_view text);

// "X-Real-IP" when it is visible ASCII throughout; otherwise nothing.
std::optional<std::string> client_address(const Headers& headers);

// As check_api_key, but a header holding any byte outside visible ASCII is refused without
// looking at the query.
bool key_accepted(const Headers& headers, const std::optional<std::string>& query_auth_id,
                  const std::set<std::string>& authorized_ids);

// The key of the header alone (routes without a query key).
bool header_key_accepted(const Headers& headers, const std::set<std::string>& authorized_ids);

// INFO `log_message` on target "zorvi_server" with `addr`: Some("...") or None.
void log_handling_query(const char* log_message, const Headers& headers);

// The query of a WebSocket request, read by `read_query` and with its key checked; otherwise
// the reply that refuses it (the reader's Rejection as its status and body, or 401 with an empty
// body). Logs `log_message` in between, so a refused key is still logged.
template <class Query, class ReadQuery>
std::variant<Query, HttpResponse> accept_query_request(const HttpRequest& request,
                                                       const std::set<std::string>& authorized_ids,
                                                       const char* log_message,
                                                       ReadQuery&& read_query) {
  Query query;
  try {
    query = std::forward<ReadQuery>(read_query)(request.query.value_or(""));
  } catch (const Rejection& r) {
    return HttpResponse::text(static_cast<unsigned>(r.status()), r.body());
  }
  log_handling_query(log_message, request.headers);
  if (!key_accepted(request.headers, query.auth_id, authorized_ids)) {
    return HttpResponse::empty(401);
  }
  return query;
}

}  // namespace zorvi::server
