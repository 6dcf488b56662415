/*
 * Decides from the query and headers whether a speech-to-text request may be served.
 * accept_streaming_request() reads the query, logs the client address and then checks the key, so
 * a malformed query is answered without that log line while a refused key still leaves one. Header
 * values must pass is_visible_ascii() before they are logged or looked up as keys.
 */
#include "server/asr/request_checks.h"

#include "server/auth.h"
#include "server/logging/log.h"
#include "server/protocol/rejection.h"

namespace zorvi::server::asr {

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A byte such as 0xC3 is seen as 195 and fails the upper bound, whether or not char is signed.
    // An empty text passes.
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

std::optional<std::string> client_address(const Headers& headers) {
  const auto value = headers.get("X-Real-IP");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

bool key_accepted(const Headers& headers, const std::optional<std::string>& query_auth_id,
                  const std::set<std::string>& authorized_ids) {
  if (const auto header = headers.get(kApiKeyHeader); header && !is_visible_ascii(*header)) {
    return false;
  }
  return check_api_key(headers, query_auth_id, authorized_ids);
}

bool header_key_accepted(const Headers& headers, const std::set<std::string>& authorized_ids) {
  const auto header = headers.get(kApiKeyHeader);
  // The order matters: the header is dereferenced only once it is known to be present.
  return header && is_visible_ascii(*header) && is_authorized_key(*header, authorized_ids);
}

std::variant<AsrStreamingQuery, HttpResponse> accept_streaming_request(
    const HttpRequest& request, const std::set<std::string>& authorized_ids,
    const char* log_message) {
  AsrStreamingQuery query;
  try {
    // A request without a query string is read as an empty one. Only a Rejection becomes a reply;
    // other exceptions reach the caller.
    query = read_asr_streaming_query(request.query.value_or(""));
  } catch (const Rejection& r) {
    return HttpResponse::text(static_cast<unsigned>(r.status()), r.body());
  }
  const auto address = client_address(request.headers);
  ZLOG_INFO("zorvi_server", log_message,
            {{"addr", address ? log::debug("Some(" + log::Value(*address).text() + ")")
                              : log::debug("None")}});
  if (!key_accepted(request.headers, query.auth_id, authorized_ids)) {
    return HttpResponse::empty(401);
  }
  return query;
}

}  // namespace zorvi::server::asr
