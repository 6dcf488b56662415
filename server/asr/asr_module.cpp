#include "server/asr/asr_module.h"

#include "model/asr.h"
#include "base/error.h"
#include "model/weights.h"
#include "server/asr/dtype.h"
#include "server/asr/frame_queue.h"
#include "server/asr/session.h"
#include "server/asr/stream.h"
#include "server/logging/log.h"
#include "server/modules/build_modules.h"

namespace zorvi::server::asr {

std::shared_ptr<AsrModule> AsrModule::create(const AsrModuleConfig& config, const Config& server,
                                             const c10::Device& device) {
  const c10::ScalarType dtype = model_dtype(config.dtype_override, device);
  MultistreamLm lm(config.model, ModelWeights::open(config.lm_model_file, dtype, device));

  std::optional<Condition> condition;
  if (const ConditionProvider* provider = lm.condition_provider()) {
    if (!config.conditioning_delay) throw Error("missing conditioning_delay in config");
    condition = provider->condition_f32("delay", -*config.conditioning_delay);
    ZLOG_INFO(kAsrLogTarget, "generated conditions",
              {{"conditions", log::debug(condition->debug_string())}});
  }

  YenoConfig codec_config =
      YenoConfig::standard(static_cast<int64_t>(config.model.audio_codebooks));
  codec_config.transformer.max_seq_len = 2 * config.model.transformer.max_seq_len;
  Yeno codec = Yeno::create(codec_config,
                            ModelWeights::open(config.audio_tokenizer_file, at::kFloat, device));

  std::shared_ptr<const Tokenizer> tokenizer;
  try {
    tokenizer = std::make_shared<const Tokenizer>(Tokenizer::load(config.text_tokenizer_file));
  } catch (...) {
    throw Error::wrap_current(config.text_tokenizer_file);
  }

  return std::make_shared<AsrModule>(Parts{std::move(lm), std::move(codec), std::move(tokenizer),
                                           std::move(condition), config.asr_delay_in_tokens,
                                           config.temperature.value_or(0.0), server.log_dir,
                                           server.instance_name});
}

std::unique_ptr<AsrState> AsrModule::new_state() const {
  return std::make_unique<AsrState>(1, parts_.asr_delay_in_tokens, parts_.temperature,
                                    std::make_unique<YenoAsrCodec>(parts_.audio_tokenizer),
                                    std::make_unique<MultistreamLm>(parts_.lm_model));
}

void AsrModule::warmup() const {
  auto state = new_state();
  const at::Tensor silence =
      at::zeros({1, 1, static_cast<int64_t>(kFrameSamples)},
                at::TensorOptions().dtype(at::kFloat).device(state->device()));
  const Condition* condition = parts_.condition ? &*parts_.condition : nullptr;
  for (int i = 0; i < 2; ++i) state->step_audio(silence, condition, StreamMask());
}

ModuleHandlers AsrModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  h.websocket = asr_streaming_handler(shared_from_this(), state.config);
  return h;
}

std::shared_ptr<ModuleObject> build_asr_module(const ModuleConfig& entry, const Config& server,
                                               const c10::Device& device) {
  auto module = AsrModule::create(entry.as<AsrModuleConfig>(), server, device);
  warm_up_asr([&] { module->warmup(); });
  return module;
}

}  // namespace zorvi::server::asr
