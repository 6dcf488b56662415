// Hex text <-> bytes for protocol tests written from byte listings ("81 A4 74 ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::server::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int nibbles = 0;
  std::uint8_t cur = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    cur = static_cast<std::uint8_t>((cur << 4) | v);
    if (++nibbles == 2) out.push_back(cur), nibbles = 0, cur = 0;
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Hex text normalised to the form to_hex gives, so listings compare as strings.
inline std::string norm_hex(std::string_view text) {
  return to_hex(hex(text));
}

}  // namespace zorvi::server::testing
