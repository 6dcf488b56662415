#pragma once
// Log levels and the one threshold that filters them.

#include <cstdint>
#include <string_view>

namespace zorvi::server::log {

// Ordered from the most to the least important; the numbers are those `--log` accepts.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name, "ERROR" .. "TRACE".
std::string_view level_name(Level level);

// A threshold: every event at or above its importance passes. `off()` lets nothing through.
class LevelFilter {
 public:
  constexpr LevelFilter() = default;
  constexpr explicit LevelFilter(Level max) : max_(static_cast<std::uint8_t>(max)) {}
  static constexpr LevelFilter off() { return LevelFilter(); }

  constexpr bool enabled(Level level) const { return static_cast<std::uint8_t>(level) <= max_; }
  // 0 (off) to 5 (trace).
  constexpr std::uint8_t value() const { return max_; }
  friend constexpr bool operator==(LevelFilter, LevelFilter) = default;

 private:
  std::uint8_t max_ = 0;
};

// Reads a `--log` value: "off", "error", "warn", "info", "debug", "trace" in any letter case,
// a number 0 to 5, or the empty text (which means error). Throws zorvi::Error otherwise.
LevelFilter parse_level_filter(std::string_view text);

}  // namespace zorvi::server::log
