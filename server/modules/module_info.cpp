/*
 * Builds the descriptive entries of the batched module kinds as ordered text pairs. The functions
 * only format what they are given, so slot counts are as current as the caller's values.
 */
#include "server/modules/module_info.h"

namespace zorvi::server {

ModuleInfo batched_asr_info(const std::string& path, const std::string& lm_model_file,
                            const std::string& audio_tokenizer_file, std::uint64_t used_slots,
                            std::uint64_t total_slots) {
  // Slot counts become decimal text because ModuleInfo holds only strings; 3 of 64 is stored as
  // "3" and "64".
  return {{"type", "batched_asr"},
          {"path", path},
          {"lm", lm_model_file},
          {"audio_tokenizer", audio_tokenizer_file},
          {"used_slots", std::to_string(used_slots)},
          {"total_slots", std::to_string(total_slots)}};
}

ModuleInfo py_batched_asr_info(const std::string& path, const std::optional<std::string>& script,
                               std::uint64_t used_slots, std::uint64_t total_slots) {
  return {{"type", "py_batched_asr"},
          {"path", path},
          {"script", script.value_or("batched_asr.py")},
          {"used_slots", std::to_string(used_slots)},
          {"total_slots", std::to_string(total_slots)}};
}

ModuleInfo py_info(const std::string& path, const std::optional<std::string>& script,
                   std::uint64_t used_slots, std::uint64_t total_slots) {
  return {{"type", "py"},
          {"path", path},
          {"script", script.value_or("tts.py")},
          {"used_slots", std::to_string(used_slots)},
          {"total_slots", std::to_string(total_slots)}};
}

}  // namespace zorvi::server
