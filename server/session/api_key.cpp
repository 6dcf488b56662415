/*
 * Decides whether a request carries an authorized key and logs the address it came from.
 * key_accepted refuses a header with unprintable bytes, then check_api_key picks the header or the
 * query, and is_authorized_key compares the choice with the set. header_key_accepted applies the
 * same byte check but has no query to fall back on. No state is kept between calls.
 */
#include "server/session/api_key.h"

#include <algorithm>

#include "server/logging/log.h"

namespace zorvi::server {
namespace {

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Seeds the result with the length check, which the loop can only add to. A missing byte reads
  // as 0 below, so "ab" against "ab" plus a NUL byte differs by this 1 alone.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

bool is_authorized_key(std::string_view key, const std::set<std::string>& authorized_ids) {
  bool found = false;
  // `|=` still makes the call after a match, where `||` would skip the remaining ids.
  for (const auto& id : authorized_ids) found |= constant_time_equal(key, id);
  return found;
}

bool check_api_key(const Headers& headers, const std::optional<std::string>& query_auth_id,
                   const std::set<std::string>& authorized_ids) {
  if (auto header = headers.get(kApiKeyHeader)) return is_authorized_key(*header, authorized_ids);
  if (query_auth_id) return is_authorized_key(*query_auth_id, authorized_ids);
  return false;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A UTF-8 byte such as 0xC3 is 195 here and fails. Empty text passes, so client_address
    // returns an empty string for an empty header.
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

void log_handling_query(const char* log_message, const Headers& headers) {
  const auto address = client_address(headers);
  ZLOG_INFO("zorvi_server", log_message,
            {{"addr", address ? log::debug("Some(" + log::Value(*address).text() + ")")
                              : log::debug("None")}});
}

}  // namespace zorvi::server
