/*
 * Checks how a request's key and client address are read from its headers. A key header, when
 * present, decides alone, and the query's auth_id counts only without one; the POST check ignores
 * the query.
 */
#include <gtest/gtest.h>

#include "server/session/api_key.h"

namespace zorvi::server::asr {
namespace {

Headers with(std::initializer_list<std::pair<const char*, std::string>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(AsrRequestChecks, KeyFromHeaderElseQuery) {
  // The second id holds non-ASCII bytes, so a refusal of that same header value must come from its
  // bytes and not from a missing entry.
  const std::set<std::string> ids{"good", "cl\xC3\xA9"};
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> auth_id;
    bool accepted;
  };
  const Case cases[] = {
      {"good header", with({{"varnok-api-key", "good"}}), std::nullopt, true},
      {"good query", with({}), "good", true},
      {"header wins over a good query", with({{"varnok-api-key", "bad"}}), "good", false},
      {"non-ASCII header refused, no fallback", with({{"varnok-api-key", "go\xC3\xA9"}}), "good",
       false},
      {"non-ASCII header refused even when listed", with({{"varnok-api-key", "cl\xC3\xA9"}}),
       std::nullopt, false},
      {"tab is allowed", with({{"varnok-api-key", "a\tb"}}), std::nullopt, false},
      {"no key at all", with({}), std::nullopt, false},
      {"wrong query", with({}), "goo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_accepted(c.headers, c.auth_id, ids), c.accepted) << c.name;
  // An empty set of ids accepts no key; it does not switch the check off.
  EXPECT_FALSE(key_accepted(with({{"varnok-api-key", "good"}}), std::nullopt, {}));
  // The table refuses this value because it is not listed. Once listed it passes, so the tab
  // itself is fine.
  EXPECT_TRUE(key_accepted(with({{"varnok-api-key", "a\tb"}}), std::nullopt, {"a\tb"}));
}

TEST(AsrRequestChecks, PostKeyOnlyFromHeader) {
  const std::set<std::string> ids{"good"};
  EXPECT_TRUE(header_key_accepted(with({{"varnok-api-key", "good"}}), ids));
  EXPECT_FALSE(header_key_accepted(with({}), ids));
  // The control byte makes the header unusable even though the exact value is listed.
  EXPECT_FALSE(header_key_accepted(with({{"varnok-api-key", "good\x01"}}), {"good\x01"}));
}

TEST(AsrRequestChecks, ClientAddressOnlyWhenVisible) {
  EXPECT_EQ(client_address(with({{"X-Real-IP", "10.1.2.3"}})), "10.1.2.3");
  EXPECT_EQ(client_address(with({{"x-real-ip", "::1"}})), "::1");
  // One byte that is not visible text discards the whole address, not just its tail.
  EXPECT_EQ(client_address(with({{"X-Real-IP", "10.1.\xFF"}})), std::nullopt);
  EXPECT_EQ(client_address(with({})), std::nullopt);
}

}  // namespace
}  // namespace zorvi::server::asr
