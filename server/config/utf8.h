#pragma once
// UTF-8 checks for configuration text, environment values and cache paths.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::server {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none.
size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zorvi::server
