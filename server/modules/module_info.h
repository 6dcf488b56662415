// The "/api/modules_info" entries of the batched kinds; the other kinds have none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/modules/module.h"

namespace zorvi::server {

ModuleInfo batched_asr_info(const std::string& path, const std::string& lm_model_file,
                            const std::string& audio_tokenizer_file, std::uint64_t used_slots,
                            std::uint64_t total_slots);

// `script` absent: the built-in "batched_asr.py".
ModuleInfo py_batched_asr_info(const std::string& path, const std::optional<std::string>& script,
                               std::uint64_t used_slots, std::uint64_t total_slots);

// `script` absent: the built-in "tts.py".
ModuleInfo py_info(const std::string& path, const std::optional<std::string>& script,
                   std::uint64_t used_slots, std::uint64_t total_slots);

}  // namespace zorvi::server
