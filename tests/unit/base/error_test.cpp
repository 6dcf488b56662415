/*
 * Checks how an Error with nested causes prints: what() gives just the outermost message, while
 * full() appends the causes, unnumbered when there is one and numbered from 0 when there are more.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvi {
namespace {

TEST(ErrorTest, FullFormByNumberOfCauses) {
  struct Case {
    Error error;
    std::string full;
  };
  const Case cases[] = {
      {Error("outer"), "outer"},
      {Error("outer", Error("inner")), "outer\n\nCaused by:\n    inner"},
      {Error("outer", Error("middle", Error("inner"))),
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.full(), c.full);
    EXPECT_STREQ(c.error.what(), "outer");
  }
}

TEST(ErrorTest, WithContextKeepsTheWholeChainOfAnyException) {
  try {
    with_context("loading config", [] {
      // The body only throws, so without -> int its return type would be deduced as void.
      with_context("reading file", []() -> int { throw std::runtime_error("no such file"); });
      return 0;
    });
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "loading config");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"reading file", "no such file"}));
  }
}

TEST(ErrorTest, CausesAreNumberedToFiveColumns) {
  // Twelve nested errors give eleven causes, b to l, so l is number 10 and the index needs two
  // digits: three spaces plus 10 fill five columns.
  Error e(
      "a",
      Error(
          "b",
          Error(
              "c",
              Error("d",
                    Error("e",
                          Error("f",
                                Error("g",
                                      Error("h",
                                            Error("i", Error("j", Error("k", Error("l"))))))))))));
  EXPECT_NE(e.full().find("\n   10: l"), std::string::npos);
}

}  // namespace
}  // namespace zorvi
