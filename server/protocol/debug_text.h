// The quoted text form used in log lines and in the values named by decoder errors.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::server {

// The text in double quotes; quotation mark, backslash, tab, carriage return and line feed
// escaped with a backslash, other control characters as \u{hex}. Invalid UTF-8 is shown lossily.
std::string debug_quoted(std::string_view text);

}  // namespace zorvi::server
