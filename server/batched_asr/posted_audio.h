// The audio of a posted file, decoded whole and brought to the stream rate.
#pragma once

#include <string>
#include <vector>

namespace zorvi::server::batched_asr {

// The audio of a posted file at the stream rate.
std::vector<float> posted_audio(const std::string& body);

}  // namespace zorvi::server::batched_asr
