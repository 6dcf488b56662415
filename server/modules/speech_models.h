// Loading the models of a speech module: the language model in the module's element type, the
// codec sized to it, the text tokenizer. Each module calls them in its own order, so its first
// error stays the one a misconfigured file gives today.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "model/config.h"
#include "model/lm.h"
#include "model/tokenizer.h"
#include "model/yeno.h"

namespace zorvi::server {

// The language model of `path` in `dtype`; batched when `batch_size` is set.
MultistreamLm load_speech_lm(const LmConfig& model, const std::string& path, c10::ScalarType dtype,
                             const c10::Device& device, std::optional<std::int64_t> batch_size);

// The codec of a speech model: the model's codebooks, a sequence length twice the model's.
YenoConfig speech_codec_config(const LmConfig& model);

// The codec of `path` in f32, configured as speech_codec_config says.
Yeno load_speech_codec(const LmConfig& model, const std::string& path, const c10::Device& device,
                       std::optional<std::int64_t> batch_size);

// The text tokenizer of `path`; its failure is wrapped with the path as message.
std::shared_ptr<const Tokenizer> load_text_tokenizer(const std::string& path);

}  // namespace zorvi::server
