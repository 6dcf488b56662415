/*
 * Checks, repairs and encodes UTF-8. The three reading functions share one scanner, sequence_at,
 * whose sign tells good from bad and whose size tells how far to move on. append_utf8 works the
 * other way and does not check its code point.
 */
#include "server/protocol/utf8.h"

#include <cstdint>

namespace zorvi::server {
namespace {

// Length of the well-formed sequence starting at `i`, or of its longest valid prefix (at least
// 1) negated when the sequence is ill-formed.
long sequence_at(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return 1;
  int need;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the second
  // byte only, and the loop widens it again after that.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    // E0 followed by 80 to 9F would be an overlong form of a value below U+0800.
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    // ED followed by A0 to BF would encode a surrogate.
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    // F4 followed by 90 or more would lie above U+10FFFF.
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // Cut off at the end: E2 82 alone gives -2, so utf8_lossy replaces both bytes with one
    // character.
    if (j >= s.size()) return -static_cast<long>(j - i);
    auto c = static_cast<std::uint8_t>(s[j]);
    // The offending byte is not counted and is scanned again as a new start: E2 41 gives -1 and
    // the "A" survives.
    if (c < lo || c > hi) return -static_cast<long>(j - i);
    lo = 0x80, hi = 0xBF;
  }
  return static_cast<long>(j - i);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    long n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  long n = sequence_at(bytes, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the lower six, 0x29, into the
    // second.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zorvi::server
