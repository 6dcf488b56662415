// UTF-8 checks shared by the configuration reader and the message, query and JSON readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::server {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes);

// The bytes with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF, surrogates excluded).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace zorvi::server
