/*
 * Maps output formats to their names and back through one table, refusing unknown names.
 */
#include "server/protocol/output_format.h"

#include <string>

#include "base/error.h"

namespace zorvi::server {
namespace {
// Indexed by the enum's numeric value in both directions, so the order must match OutputFormat. A
// new format also needs the loop bounds below raised.
constexpr std::string_view kNames[] = {"Pcm", "PcmMessagePack", "OggOpus", "OggOpusMessagePack"};
}

std::string_view output_format_name(OutputFormat format) {
  return kNames[static_cast<int>(format)];
}

OutputFormat parse_output_format(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (name == kNames[i]) return static_cast<OutputFormat>(i);
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (int i = 0; i < 4; ++i) {
    if (i) text += ", ";
    text += "`" + std::string(kNames[i]) + "`";
  }
  throw zorvi::Error(text);
}

}  // namespace zorvi::server
