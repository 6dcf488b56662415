/*
 * Checks the query helpers as pure functions, without a server: decoding a percent-encoded string,
 * splitting a query into decoded pairs, and masking credentials in a request target before it is
 * logged.
 */
#include <gtest/gtest.h>

#include "server/http/query.h"

namespace zorvi::server {
namespace {

TEST(PercentDecode, Table) {
  // The bool turns '+' into a space; a '%' without two hex digits stays as written, as in "%zz%4".
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"/a%20b", false, "/a b"}, {"%2e%2E", false, ".."},   {"a+b", false, "a+b"},
      {"a+b", true, "a b"},      {"%zz%4", false, "%zz%4"}, {"%00", false, std::string(1, '\0')},
      {"%5c", false, "\\"},      {"", false, ""},
  };
  for (const auto& [in, plus, out] : cases) EXPECT_EQ(percent_decode(in, plus), out) << in;
}

TEST(QueryPairs, SkipsEmptyPiecesAndDecodes) {
  const auto pairs = query_pairs("a=1&&b&c=x%3Dy+z&");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  // Splitting comes before decoding: in "c=x%3Dy+z" the encoded '=' stays in the value.
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x=y z"}));
  EXPECT_TRUE(query_pairs("").empty());
  EXPECT_TRUE(query_pairs("&&").empty());
}

TEST(TargetForLog, MasksEveryAuthIdValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/asr", "/api/asr"},
      {"/api/asr?auth_id=secret", "/api/asr?auth_id=***"},
      {"/p?voice=a&auth_id=secret&x=1", "/p?voice=a&auth_id=***&x=1"},
      {"/p?auth%5Fid=secret", "/p?auth%5Fid=***"},
      {"/p?auth_id", "/p?auth_id=***"},
      {"/p?auth_id=a&auth_id=b", "/p?auth_id=***&auth_id=***"},
      {"/p?auth_ids=kept", "/p?auth_ids=kept"},
  };
  // The name is matched decoded but printed as sent, so "auth%5Fid" is masked and keeps its
  // spelling.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(target_for_log(in), out);
    EXPECT_EQ(target_for_log(in).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvi::server
