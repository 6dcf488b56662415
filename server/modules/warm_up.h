// The log lines around a module's warm-up, the same for every module of a kind.
#pragma once

#include <functional>
#include <string>

namespace zorvi::server {

// The warm-up of an Asr module with its two log lines around `warm_up`.
void warm_up_asr(const std::function<void()>& warm_up);
// The warm-up of a Tts module on `voice`, with its two log lines around `synthesise`.
void warm_up_tts(const std::string& voice, const std::function<void()>& synthesise);

}  // namespace zorvi::server
