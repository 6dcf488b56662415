// URL parts: percent-decoding, query pairs, and the form of a request target fit for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol/form_urlencoded.h"

namespace zorvi::server {

// The name=value pairs of a query string, decoded as a form; empty segments ("a=1&&b") are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The request target with every `auth_id` value in its query replaced by "***", so API keys
// never reach a log line.
std::string target_for_log(std::string_view target);

}  // namespace zorvi::server
