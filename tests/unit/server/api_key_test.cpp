/*
 * Checks that access needs an exact match with a configured key, and that a key in the header
 * takes precedence over one in the query.
 */
#include <gtest/gtest.h>

#include "server/session/api_key.h"

namespace zorvi::server {
namespace {

TEST(ApiKey, HeaderFirstThenQuery) {
  const std::set<std::string> ids{"alpha", "beta-key"};
  Headers with_good;
  with_good.add("Varnok-Api-Key", "beta-key");
  Headers with_bad;
  with_bad.add("varnok-api-key", "beta");
  const Headers none;
  // A wrong header is final: "beta" with the valid query "alpha" is refused. Prefixes and
  // extensions of a key fail as well.
  const std::tuple<const Headers*, std::optional<std::string>, bool> cases[] = {
      {&with_good, std::nullopt, true}, {&with_good, "nope", true}, {&with_bad, "alpha", false},
      {&none, "alpha", true},           {&none, "alph", false},     {&none, "alphaa", false},
      {&none, std::nullopt, false},     {&none, "", false},
  };
  for (const auto& [headers, query, accepted] : cases) {
    EXPECT_EQ(check_api_key(*headers, query, ids), accepted) << query.value_or("<none>");
  }
}

TEST(ApiKey, EmptySetAdmitsNobody) {
  EXPECT_FALSE(is_authorized_key("", {}));
  EXPECT_FALSE(is_authorized_key("anything", {}));
  // An empty key gets no special treatment: it matches if the set contains it.
  EXPECT_TRUE(is_authorized_key("", {""}));
}

}  // namespace
}  // namespace zorvi::server
