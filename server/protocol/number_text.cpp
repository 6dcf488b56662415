/*
 * Converts query text to unsigned integers and doubles, throwing on malformed text. Integers that
 * do not fit are refused, while floats out of range become infinity or zero. For floats,
 * parse_f64_text strips the sign, handles the special words and checks the whole literal before
 * decimal_literal_to_double computes the value; that second step does no checking of its own.
 */
#include "server/protocol/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"

namespace zorvi::server {
namespace {

// `lower` must already be lowercase, as only `a` is folded, and only its ASCII letters.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::uint64_t parse_u64_text(std::string_view text) {
  if (text.empty()) throw zorvi::Error("cannot parse integer from empty string");
  // A lone "+" is left empty and refused as an invalid digit, as is "-5", because no minus is
  // accepted.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw zorvi::Error("invalid digit found in string");
  std::uint64_t value = 0;
  // Digit by digit, so a value that overflows before a bad character reports the overflow.
  for (char c : text) {
    if (!is_digit(c)) throw zorvi::Error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With 1844674407370955161 read so far,
    // a 5 passes and gives the maximum, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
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
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
    return negative ? -kInf : kInf;
  if (equals_ignore_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  auto invalid = [] { throw zorvi::Error("invalid float literal"); };
  // Check the whole literal first; from_chars alone would accept a prefix.
  std::size_t i = 0, n = body.size(), digits = 0;
  bool after_point = false;
  for (; i < n; ++i) {
    if (body[i] == '.') {
      if (after_point) invalid();
      after_point = true;
    } else if (is_digit(body[i])) {
      ++digits;
    } else {
      break;
    }
  }
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a bare sign do
  // not.
  if (digits == 0) invalid();
  if (i < n) {
    if (body[i] != 'e' && body[i] != 'E') invalid();
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (i == n) invalid();
    for (; i < n; ++i)
      if (!is_digit(body[i])) invalid();
  }
  // The flag is not needed here because the returned infinity already carries the result. The sign
  // goes on last, so "-1e999" gives minus infinity and "-0" keeps its negative zero.
  bool overflow = false;
  double value = decimal_literal_to_double(body, overflow);
  return negative ? -value : value;
}

double decimal_literal_to_double(std::string_view literal, bool& overflow) {
  overflow = false;
  auto e_pos = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, e_pos);
  long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = literal.substr(e_pos + 1);
    bool negative = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    // Clamped: beyond this every non-zero mantissa is out of range anyway.
    for (char c : e) exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
  }
  // Decimal order of the first non-zero digit, which tells overflow from underflow.
  long order = 0;
  bool nonzero = false, after_point = false;
  long int_digits = 0, leading_frac_zeros = 0;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c != '0') nonzero = true;
    if (nonzero && !after_point) ++int_digits;
    if (!nonzero && after_point) ++leading_frac_zeros;
  }
  // A zero mantissa is zero whatever its exponent, and has no first non-zero digit to take an
  // order from.
  if (!nonzero) return 0.0;
  // "123e400" has order 3 + 400 = 403, an overflow; "0.001e-400" has -2 - 400 = -402, an
  // underflow. Leading integer zeros are not counted.
  order = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
  std::string text(mantissa);
  text += "e" + std::to_string(exponent);
  double value = 0;
  auto res =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reports too large and too small with the same error and leaves `value` unchanged,
  // so the order decides between them.
  if (res.ec == std::errc::result_out_of_range) {
    if (order > 0) {
      overflow = true;
      return std::numeric_limits<double>::infinity();
    }
    return 0.0;
  }
  return value;
}

}  // namespace zorvi::server
