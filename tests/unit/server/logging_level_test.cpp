/*
 * Checks the two halves of log filtering: turning text into a LevelFilter, and asking a filter
 * whether a level passes. The parsing tests compare whole filters or the full error text, while
 * the last test builds its filters directly.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "server/logging/level.h"

namespace zorvi::server::log {
namespace {

TEST(LevelFilter, ParsesNamesNumbersAndEmpty) {
  struct Case {
    const char* text;
    LevelFilter expected;
  };
  // Letter case is ignored, and empty text gives the Error filter, not off. "03" equals 3, so a
  // leading zero does not change a number.
  const Case cases[] = {
      {"off", LevelFilter::off()},        {"0", LevelFilter::off()},
      {"OFF", LevelFilter::off()},        {"error", LevelFilter(Level::Error)},
      {"1", LevelFilter(Level::Error)},   {"", LevelFilter(Level::Error)},
      {"Warn", LevelFilter(Level::Warn)}, {"2", LevelFilter(Level::Warn)},
      {"info", LevelFilter(Level::Info)}, {"INFO", LevelFilter(Level::Info)},
      {"3", LevelFilter(Level::Info)},    {"debug", LevelFilter(Level::Debug)},
      {"4", LevelFilter(Level::Debug)},   {"TrAcE", LevelFilter(Level::Trace)},
      {"5", LevelFilter(Level::Trace)},   {"03", LevelFilter(Level::Info)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_level_filter(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(LevelFilter, RefusesAnythingElse) {
  // Spaces are not trimmed, and "99999999999999999999" is past the 64-bit range, yet it must end
  // in the same Error as "6".
  for (const char* text :
       {"6", "10", "99999999999999999999", "verbose", " info", "info ", "-1", "warning"}) {
    try {
      parse_level_filter(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
                   "\"info\", \"debug\", \"trace\", or a number 0-5");
    }
  }
}

TEST(LevelFilter, ThresholdPassesMoreImportantLevels) {
  LevelFilter warn(Level::Warn);
  EXPECT_TRUE(warn.enabled(Level::Error));
  EXPECT_TRUE(warn.enabled(Level::Warn));
  EXPECT_FALSE(warn.enabled(Level::Info));
  // off blocks even Error, which every other threshold lets through.
  EXPECT_FALSE(LevelFilter::off().enabled(Level::Error));
}

}  // namespace
}  // namespace zorvi::server::log
