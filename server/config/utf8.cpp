/*
 * Decodes UTF-8 one sequence at a time. The validity check and the lossy conversion both walk
 * their input by the length the decoder returns, where 0 means ill-formed or empty, so both loops
 * test for empty input first.
 */
#include "server/config/utf8.h"

#include <cstdint>

namespace zorvi::server {

size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  size_t extra;
  uint32_t point;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    point = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    point = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    point = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    auto d = static_cast<unsigned char>(text[k]);
    if ((d & 0xC0) != 0x80) return 0;
    point = (point << 6) | (d & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // 0x80 a two-byte form must reach.
  if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return extra + 1;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping one byte resumes the scan at the next: E2 82 41 gives two U+FFFD, then "A".
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace zorvi::server
