/*
 * Loads the parts of a speech module from weight and tokenizer files. The language model's
 * configuration also shapes the codec, so the two agree on the number of codebooks.
 */
#include "server/modules/speech_models.h"

#include "base/error.h"
#include "model/weights.h"

namespace zorvi::server {

MultistreamLm load_speech_lm(const LmConfig& model, const std::string& path, c10::ScalarType dtype,
                             const c10::Device& device, std::optional<std::int64_t> batch_size) {
  ModelWeights weights = ModelWeights::open(path, dtype, device);
  if (batch_size) return MultistreamLm::new_batched(*batch_size, model, weights);
  return MultistreamLm(model, weights);
}

YenoConfig speech_codec_config(const LmConfig& model) {
  YenoConfig config = YenoConfig::standard(static_cast<std::int64_t>(model.audio_codebooks));
  // Overrides the standard length: a language model limited to 3000 steps gives a codec limit of
  // 6000.
  config.transformer.max_seq_len = 2 * model.transformer.max_seq_len;
  return config;
}

Yeno load_speech_codec(const LmConfig& model, const std::string& path, const c10::Device& device,
                       std::optional<std::int64_t> batch_size) {
  // The codec is opened in 32-bit floats whatever element type the language model uses.
  ModelWeights weights = ModelWeights::open(path, at::kFloat, device);
  if (batch_size) return Yeno::new_batched(*batch_size, speech_codec_config(model), weights);
  return Yeno::create(speech_codec_config(model), weights);
}

std::shared_ptr<const Tokenizer> load_text_tokenizer(const std::string& path) {
  try {
    return std::make_shared<const Tokenizer>(Tokenizer::load(path));
  } catch (...) {
    // Must be called inside the handler, where the exception being wrapped is still current.
    throw Error::wrap_current(path);
  }
}

}  // namespace zorvi::server
