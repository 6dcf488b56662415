// The encodings a text-to-speech stream can be asked for.
#pragma once

#include <string_view>

namespace zorvi::server {

// In this fixed order, which the refusal text lists.
enum class OutputFormat { Pcm, PcmMessagePack, OggOpus, OggOpusMessagePack };

std::string_view output_format_name(OutputFormat format);

// Exact, case-sensitive match of the four names; throws zorvi::Error with the text
// "unknown variant `{}`, expected one of `Pcm`, ..." otherwise.
OutputFormat parse_output_format(std::string_view name);

}  // namespace zorvi::server
