// application/x-www-form-urlencoded parsing as the WHATWG URL standard defines it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::server {

// Pairs split at "&" (empty pairs skipped) and at the first "="; "+" becomes a space, "%XX"
// its byte (a "%" not followed by two hex digits stays), then the bytes are read as UTF-8 with
// each invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Decodes %XX escapes; a malformed escape is kept as written. With `plus_is_space`, '+' reads
// as a space (query strings), otherwise it stays '+' (paths). No UTF-8 check.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace zorvi::server
