// The audio of a posted file at the stream rate, decoded and resampled piece by piece.
#pragma once

#include <string>
#include <vector>

namespace zorvi::server::batched_asr {

// The audio of a posted file at the stream rate.
std::vector<float> posted_audio(const std::string& body);

}  // namespace zorvi::server::batched_asr
