#pragma once
// The positional frame in which every refusal of a configuration file is shown:
//
//   TOML parse error at line 3, column 14
//     |
//   3 | static_dir = 3
//     |              ^
//   invalid type: integer `3`, expected a string
//
// A source line inside the value of `authorized_ids` is never shown: it holds API keys.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config/toml_reader.h"

namespace zorvi::server::config_reading {

// `withhold_line` leaves the source line out whatever the position.
std::string frame_error(std::string_view text, const std::optional<SourceSpan>& span,
                        std::string_view message, bool withhold_line = false);

// First and last line (1-based) of every `authorized_ids = ...` in `text`, found without
// parsing, so that it also holds for text that is not valid TOML.
std::vector<std::pair<uint32_t, uint32_t>> secret_line_ranges(std::string_view text);

// The text of line `line` (1-based) without its line break; empty past the end.
std::string_view line_text(std::string_view text, uint32_t line);

// Number of characters (code points) of UTF-8 text.
size_t count_chars(std::string_view text);

}  // namespace zorvi::server::config_reading
