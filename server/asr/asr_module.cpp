/*
 * Loads the speech model, codec and tokenizer once, then builds a separate model state for each
 * connection from them. create() fills the Parts, and build_asr_module() runs warmup() on the
 * result before handing it out. handlers() ties the WebSocket route to the module through a shared
 * pointer. Both the warm-up and the connections get their state from new_state(), so warm-up steps
 * a state built the same way as a client's.
 */
#include "server/asr/asr_module.h"

#include "model/asr.h"
#include "base/error.h"
#include "server/session/model_dtype.h"
#include "server/asr_common/silent_steps.h"
#include "server/asr/session.h"
#include "server/asr/stream.h"
#include "server/logging/log.h"
#include "server/modules/speech_models.h"
#include "server/modules/warm_up.h"

namespace zorvi::server::asr {

std::shared_ptr<AsrModule> AsrModule::create(const AsrModuleConfig& config, const Config& server,
                                             const c10::Device& device) {
  const c10::ScalarType dtype = model_dtype(config.dtype_override, device);
  MultistreamLm lm =
      load_speech_lm(config.model, config.lm_model_file, dtype, device, std::nullopt);

  std::optional<Condition> condition;
  if (const ConditionProvider* provider = lm.condition_provider()) {
    // Only a model with a condition provider needs the delay; without one the setting is not
    // looked at. The sign is flipped, so a configured 0.5 becomes a "delay" condition of -0.5.
    if (!config.conditioning_delay) throw Error("missing conditioning_delay in config");
    condition = provider->condition_f32("delay", -*config.conditioning_delay);
    ZLOG_INFO(kAsrLogTarget, "generated conditions",
              {{"conditions", log::debug(condition->debug_string())}});
  }

  Yeno codec = load_speech_codec(config.model, config.audio_tokenizer_file, device, std::nullopt);
  std::shared_ptr<const Tokenizer> tokenizer = load_text_tokenizer(config.text_tokenizer_file);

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
  // The condition is passed as a pointer into parts_, or null when the model has none, just as
  // handle_socket() passes it.
  step_silence_twice(*state, parts_.condition ? &*parts_.condition : nullptr, StreamMask());
}

ModuleHandlers AsrModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // shared_from_this() needs a module already owned by a shared_ptr, which create() ensures. The
  // handler's reference then keeps the module alive.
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
