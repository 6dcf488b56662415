#include "server/protocol/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zorvi::server {
namespace {

// A finite non-zero value as digits D (no leading or trailing zeros) times ten to the power e.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class T>
Decimal shortest_decimal(T value) {
  char buf[64];
  // Scientific notation without a precision gives the shortest round-trip digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exp10 = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // mantissa is d.ddd: value = digits * 10^(exp10 - (n - 1))
  d.exponent = exp10 - static_cast<int>(d.digits.size()) + 1;
  return d;
}

std::string exponent_form(const Decimal& d, int k) {
  std::string out;
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(k - 1);
  return out;
}

std::string plain_form(const Decimal& d, int k) {
  if (d.exponent >= 0)
    return d.digits + std::string(static_cast<std::size_t>(d.exponent), '0') + ".0";
  if (k > 0)
    return d.digits.substr(0, static_cast<std::size_t>(k)) + "." +
           d.digits.substr(static_cast<std::size_t>(k));
  return "0." + std::string(static_cast<std::size_t>(-k), '0') + d.digits;
}

// Lays out the digits in plain notation when `plain(k)` holds for k = n + e, else as an exponent.
template <class T, class Plain>
std::string layout(T value, Plain plain) {
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";
  Decimal d = shortest_decimal(value);
  int k = static_cast<int>(d.digits.size()) + d.exponent;
  return sign + (plain(d, k) ? plain_form(d, k) : exponent_form(d, k));
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class T>
std::string json_layout(T value, int limit, int lower) {
  if (!std::isfinite(value)) return "null";
  return layout(value, [&](const Decimal& d, int k) {
    if (d.exponent >= 0 && k <= limit) return true;
    return k > lower && k <= limit;
  });
}

}  // namespace

std::string json_float(double value) {
  return json_layout(value, 16, -5);
}
std::string json_float(float value) {
  return json_layout(value, 13, -6);
}

std::string debug_float(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  // 1e-4 <= |x| < 1e16 is k from -3 to 16.
  return layout(value, [](const Decimal&, int k) { return k > -4 && k <= 16; });
}

std::string display_float(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return layout(value, [](const Decimal&, int) { return true; });
}

}  // namespace zorvi::server
