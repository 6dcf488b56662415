// Number parsing of query values, with the refusal texts clients see.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi::server {

// ASCII digits with one optional leading "+"; throws zorvi::Error ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type").
std::uint64_t parse_u64_text(std::string_view text);

// [sign] digits with at most one "." (at least one digit) [e|E [sign] digits], or inf, infinity,
// nan in any case; out-of-range literals give the infinities or zero. Throws zorvi::Error
// ("cannot parse float from empty string", "invalid float literal").
double parse_f64_text(std::string_view text);

// The nearest double of a checked decimal literal (digits with at most one "." and an optional
// exponent, no sign). Literals beyond the double range give infinity with `overflow` set; those
// below it give zero.
double decimal_literal_to_double(std::string_view literal, bool& overflow);

}  // namespace zorvi::server
