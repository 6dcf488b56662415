/*
 * Builds the quoted form in one pass over text that utf8_lossy has repaired first, so the loop can
 * work byte by byte: control characters become escapes, quote and backslash get a backslash, and
 * other bytes are copied through.
 */
#include "server/protocol/debug_text.h"

#include <cstdint>
#include <cstdio>

#include "server/protocol/utf8.h"

namespace zorvi::server {

std::string debug_quoted(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<std::uint8_t>(valid[i]);
    unsigned code = 0;
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<std::uint8_t>(valid[i + 1]) < 0xA0) {
      code = static_cast<std::uint8_t>(valid[i + 1]);  // C1 control, U+0080 to U+009F
    } else if (c < 0x20 || c == 0x7F) {
      code = c;
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          out.push_back(static_cast<char>(c));
      }
      continue;
    }
    switch (code) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
        if (code >= 0x80) ++i;
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zorvi::server
