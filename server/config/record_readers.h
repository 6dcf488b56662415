#pragma once
// Readers of the configuration records, one per record, by the rules of toml_reader.h.

#include <cstdint>
#include <functional>
#include <string_view>

#include "model/config.h"
#include "server/config/config.h"
#include "server/config/toml_reader.h"

namespace zorvi::server::config_reading {

// A u64 that may not be 0, refused naming `key` (values no model or limit works with).
std::function<uint64_t(const Value&)> non_zero_u64(std::string_view key);

TransformerConfig read_transformer_config(const Value& value);
LmConfig read_lm_config(const Value& value);
TtsGenerationConfig read_tts_generation_config(const Value& value);
LmGenerationConfig read_lm_generation_config(const Value& value);

// One table under `modules`.
ModuleConfig read_module_entry(const Value& value);

// The document's top-level table.
Config read_config(const Value& root);

}  // namespace zorvi::server::config_reading
