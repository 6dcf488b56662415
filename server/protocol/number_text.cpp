#include "server/protocol/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "model/error.h"

namespace zorvi::server {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t parse_u64_text(std::string_view text) {
  if (text.empty()) throw zorvi::Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw zorvi::Error("invalid digit found in string");
  std::uint64_t value = 0;
  // Digit by digit, so a value that overflows before a bad character reports the overflow.
  for (char c : text) {
    if (!is_digit(c)) throw zorvi::Error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      throw zorvi::Error("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

double parse_f64_text(std::string_view text) {
  if (text.empty()) throw zorvi::Error("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) return negative ? -kInf : kInf;
  if (equals_ignore_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  auto invalid = [] { throw zorvi::Error("invalid float literal"); };
  // Check the whole literal first; from_chars alone would accept a prefix.
  std::size_t i = 0, n = body.size();
  std::size_t digits = 0;
  // Where the first non-zero digit stands, to tell overflow from underflow.
  bool seen_nonzero = false, after_point = false;
  long int_digits_after_first = 0, frac_zeros_before_first = 0;
  for (; i < n; ++i) {
    char c = body[i];
    if (c == '.') {
      if (after_point) invalid();
      after_point = true;
    } else if (is_digit(c)) {
      ++digits;
      if (c != '0' && !seen_nonzero) seen_nonzero = true;
      else if (!seen_nonzero && after_point) ++frac_zeros_before_first;
      if (seen_nonzero && !after_point) ++int_digits_after_first;
    } else {
      break;
    }
  }
  if (digits == 0) invalid();
  long exponent = 0;
  if (i < n) {
    if (body[i] != 'e' && body[i] != 'E') invalid();
    ++i;
    bool exp_negative = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    if (i == n) invalid();
    for (; i < n; ++i) {
      if (!is_digit(body[i])) invalid();
      exponent = std::min<long>(exponent * 10 + (body[i] - '0'), 1'000'000'000L);
    }
    if (exp_negative) exponent = -exponent;
  }
  long magnitude = seen_nonzero ? (int_digits_after_first > 0 ? int_digits_after_first : -frac_zeros_before_first) + exponent : 0;
  std::string plain(body.substr(0, body.find_first_of("eE")));
  plain += "e" + std::to_string(exponent);
  double value = 0;
  auto res = std::from_chars(plain.data(), plain.data() + plain.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) value = magnitude > 0 ? kInf : 0.0;
  return negative ? -value : value;
}

}  // namespace zorvi::server
