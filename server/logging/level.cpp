/*
 * Maps levels to their printed names, and text to a threshold. The parser reduces names and
 * numbers alike to one index, where 0 is off and 1 to 5 are the numeric values of Level. An index
 * of 6 or more means no match and throws.
 */
#include "server/logging/level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/error.h"

namespace zorvi::server::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

LevelFilter parse_level_filter(std::string_view text) {
  // This must come before the digit test, which an empty text would pass, ending up as 0 and so as
  // off.
  if (text.empty()) return LevelFilter(Level::Error);
  // The order must follow Level: "warn" is found at index 2, the value of Level::Warn.
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t index = kNames.size();
  if (std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A whole number; leading zeros are fine ("03" is 3).
    std::size_t first = lower.find_first_not_of('0');
    std::string_view digits =
        first == std::string::npos ? "0" : std::string_view(lower).substr(first);
    // "03" has become "3" and "00" has become "0". "12" keeps two digits, so the index stays 6 and
    // is rejected, as is "7".
    if (digits.size() == 1) index = static_cast<std::size_t>(digits[0] - '0');
  } else {
    index =
        static_cast<std::size_t>(std::find(kNames.begin(), kNames.end(), lower) - kNames.begin());
  }
  if (index < kNames.size()) {
    return index == 0 ? LevelFilter::off() : LevelFilter(static_cast<Level>(index));
  }
  throw Error(
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5");
}

}  // namespace zorvi::server::log
