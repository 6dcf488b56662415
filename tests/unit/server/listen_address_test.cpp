/*
 * Checks from a table that a bare IP literal is kept as the listening address, with IPv6 bracketed
 * in the text, while other input becomes [::1] with the port unchanged.
 */
#include <gtest/gtest.h>

#include "server/main_sequence.h"

namespace zorvi::server {
namespace {

TEST(ListenAddress, LiteralsOrTheIpv6Loopback) {
  const std::tuple<std::string, std::uint16_t, std::string> cases[] = {
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"::", 443, "[::]:443"},
      {"::1", 65535, "[::1]:65535"},
      {"2001:db8::7", 80, "[2001:db8::7]:80"},
      {"localhost", 9000, "[::1]:9000"},
      {"example.com", 1, "[::1]:1"},
      {"", 2, "[::1]:2"},
      {"127.1", 3, "[::1]:3"},
      {"[::1]", 4, "[::1]:4"},
      {"fe80::1%lo", 5, "[::1]:5"},
      {"1.2.3.4:80", 6, "[::1]:6"},
  };
  // The address labels a failure, since a row has no other name.
  for (const auto& [addr, port, text] : cases) {
    EXPECT_EQ(endpoint_text(listening_endpoint(addr, port)), text) << addr;
  }
}

}  // namespace
}  // namespace zorvi::server
