#include "server/asr/request_checks.h"

#include "server/auth.h"

namespace zorvi::server::asr {

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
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
  return header && is_visible_ascii(*header) && is_authorized_key(*header, authorized_ids);
}

}  // namespace zorvi::server::asr
