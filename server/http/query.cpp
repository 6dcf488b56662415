/*
 * Splits a query into decoded pairs, and masks key values in targets bound for the log.
 */
#include "server/http/query.h"

namespace zorvi::server {

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  return parse_form_urlencoded(query);
}

std::string target_for_log(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = segment.find('=');
    // The name is compared decoded but written as it was sent. Without '=' the whole segment is
    // the name, so "/x?a=1&auth_id" becomes "/x?a=1&auth_id=***".
    if (percent_decode(segment.substr(0, eq), true) == "auth_id") {
      out.append(segment.substr(0, eq));
      out.append("=***");
    } else {
      out.append(segment);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace zorvi::server
