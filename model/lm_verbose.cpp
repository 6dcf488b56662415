/*
 * Gates debug output on an environment value and formats id tensors for it. The rule takes the
 * value as an argument, so it can be applied without touching the environment; the cached lookup
 * feeds it.
 */
#include "model/lm_verbose.h"

#include <cstdlib>
#include <sstream>

namespace zorvi {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut short at the end is
    // rejected, not read past the view.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool verbose_value_enabled(std::optional<std::string_view> value) {
  // Only an exact "0" disables; "00" and "false" enable.
  if (!value || value->empty() || *value == "0") return false;
  return valid_utf8(*value);
}

bool verbose_enabled() {
  thread_local const bool enabled = [] {
    const char* v = std::getenv("YENO_VERBOSE");
    return verbose_value_enabled(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return enabled;
}

std::string ids_string(const at::Tensor& ids) {
  // The raw pointer loop below needs contiguous int64 values in host memory.
  const at::Tensor flat = ids.reshape({-1}).to(at::kCPU, at::kLong).contiguous();
  std::ostringstream out;
  out << '[';
  const int64_t* p = flat.data_ptr<int64_t>();
  for (int64_t i = 0; i < flat.numel(); ++i) {
    if (i) out << ", ";
    // The cast wraps negative ids: -1 prints as 4294967295.
    out << static_cast<uint32_t>(p[i]);
  }
  out << ']';
  return out.str();
}

}  // namespace zorvi
