#pragma once
// Readers of the configuration records, one per record, by the rules of toml_reader.h.

#include "model/config.h"
#include "server/config/config.h"
#include "server/config/toml_reader.h"

namespace zorvi::server::config_reading {

TransformerConfig read_transformer_config(const Value& value);
LmConfig read_lm_config(const Value& value);
TtsGenerationConfig read_tts_generation_config(const Value& value);
LmGenerationConfig read_lm_generation_config(const Value& value);

// One table under `modules`.
ModuleConfig read_module_entry(const Value& value);

// The document's top-level table.
Config read_config(const Value& root);

}  // namespace zorvi::server::config_reading
