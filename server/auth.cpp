/*
 * Checks a request's key against each authorized id in turn, going on after a match as after a
 * difference.
 */
#include "server/auth.h"

namespace zorvi::server {
namespace {

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths are recorded up front, because the zero padding below would otherwise make
  // "ab" equal to "ab" followed by a zero byte.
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
  // `|=` still makes the call once `found` is true; `||` would skip it.
  for (const auto& id : authorized_ids) found |= constant_time_equal(key, id);
  return found;
}

bool check_api_key(const Headers& headers, const std::optional<std::string>& query_auth_id,
                   const std::set<std::string>& authorized_ids) {
  // A header that is present decides alone: a wrong key there is refused even if the query holds a
  // valid one.
  if (auto header = headers.get(kApiKeyHeader)) return is_authorized_key(*header, authorized_ids);
  if (query_auth_id) return is_authorized_key(*query_auth_id, authorized_ids);
  return false;
}

}  // namespace zorvi::server
