// What the speech-to-text routes check of a request before it is served: the client address
// they log, and the API key.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/message.h"
#include "server/protocol/queries.h"

namespace zorvi::server::asr {

// Visible ASCII (32 to 126) or a tab throughout.
bool is_visible_ascii(std::string_view text);

// "X-Real-IP" when it is visible ASCII throughout; otherwise nothing.
std::optional<std::string> client_address(const Headers& headers);

// The key of the "varnok-api-key" header, or without that header `query_auth_id`, is one of
// `authorized_ids`. A header holding any other byte is refused without looking at the query.
bool key_accepted(const Headers& headers, const std::optional<std::string>& query_auth_id,
                  const std::set<std::string>& authorized_ids);

// The key of the header alone (the POST route, which has no query key).
bool header_key_accepted(const Headers& headers, const std::set<std::string>& authorized_ids);

// The query of a speech-to-text WebSocket request, read and with its key checked; otherwise
// the reply that refuses it (the reader's 400, or 401 with an empty body). Logs INFO
// `log_message` with the client address in between, as both speech-to-text routes do.
std::variant<AsrStreamingQuery, HttpResponse> accept_streaming_request(
    const HttpRequest& request, const std::set<std::string>& authorized_ids,
    const char* log_message);

}  // namespace zorvi::server::asr
