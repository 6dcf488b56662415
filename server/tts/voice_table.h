// The preloaded voices of a `tts` module: safetensors files holding an already encoded
// cross-attention source under "ca_src", read once at start-up.
#pragma once

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include <map>
#include <string>

#include "server/tts/voice_source.h"

namespace zorvi::server {

// One entry per configured (name, file): the first entry of "ca_src" along axis 0 (the axis
// keeps length 1), in `dtype` on `device`. Throws the reader's error for a bad file,
// "missing ca_src tensor in {file}" without the tensor, and the tensor library's error for a
// "ca_src" that cannot be sliced or converted.
VoiceTable load_voice_table(const std::map<std::string, std::string>& voices, c10::ScalarType dtype,
                            c10::Device device);

}  // namespace zorvi::server
