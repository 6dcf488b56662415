/*
 * Checks the format of the build details compiled into the server and the exact text of their
 * debug form.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/build_info.h"

namespace zorvi::server {
namespace {

TEST(BuildInfo, FilledAtBuildTimeInItsFormats) {
  const BuildInfo info = make_build_info();
  // Nineteen characters up to the seconds, a dot, nine digits and the Z make 30.
  EXPECT_EQ(info.build_timestamp.size(), 30u);
  EXPECT_TRUE(std::regex_match(info.build_timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
      << info.build_timestamp;
  EXPECT_TRUE(std::regex_match(info.build_date, std::regex(R"(\d{4}-\d\d-\d\d)")));
  // Both values must describe the same day, so they have to come from one reading of the clock or
  // agree by other means.
  EXPECT_EQ(info.build_timestamp.substr(0, 10), info.build_date);
  for (const auto* text :
       {&info.git_branch, &info.git_timestamp, &info.git_date, &info.git_hash, &info.git_describe,
        &info.compiler_host_triple, &info.compiler_version, &info.target_triple}) {
    EXPECT_FALSE(text->empty());
  }
}

TEST(BuildInfo, DebugFormListsTheTenFieldsInOrder) {
  // Every field has a different value, so swapped fields would show. The quote inside "de\"s"
  // checks that values are escaped.
  BuildInfo info{"t", "d", "b", "gt", "gd", "h", "de\"s", "host", "cc", "target"};
  EXPECT_EQ(
      build_info_debug(info),
      "BuildInfo { build_timestamp: \"t\", build_date: \"d\", git_branch: \"b\", "
      "git_timestamp: \"gt\", git_date: \"gd\", git_hash: \"h\", git_describe: \"de\\\"s\", "
      "compiler_host_triple: \"host\", compiler_version: \"cc\", target_triple: \"target\" }");
}

}  // namespace
}  // namespace zorvi::server
