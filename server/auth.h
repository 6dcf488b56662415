// The API-key check of every module route.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace zorvi::server {

// The header that carries the key; the query's `auth_id` is used only when it is absent.
inline constexpr std::string_view kApiKeyHeader = "varnok-api-key";

// True when `key` is one of `authorized_ids` (an empty set admits nobody). Every key is
// compared in full, so the time taken does not tell how much of a key matched.
bool is_authorized_key(std::string_view key, const std::set<std::string>& authorized_ids);

// The request's key (header first, else `query_auth_id`) checked against `authorized_ids`.
bool check_api_key(const Headers& headers, const std::optional<std::string>& query_auth_id,
                   const std::set<std::string>& authorized_ids);

}  // namespace zorvi::server
