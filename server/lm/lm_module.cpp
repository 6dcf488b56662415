/*
 * Builds the parts that conversations share and exposes them through a WebSocket handler. The
 * element type is settled before the weights are opened because it decides how they are loaded.
 * The handler holds a shared pointer to the module, so the parts live at least as long as the
 * handler.
 */
#include "server/lm/lm_module.h"

#include "base/error.h"
#include "model/weights.h"
#include "server/session/model_dtype.h"
#include "server/lm/route.h"

namespace zorvi::server::lm {

namespace {
// The codec's codebooks: eight, whatever the model's grid holds.
constexpr std::int64_t kCodecCodebooks = 8;
}  // namespace

std::shared_ptr<LmModule> LmModule::create(const LmModuleConfig& config, const Config& server,
                                           const c10::Device& device) {
  const c10::ScalarType dtype = model_dtype(config.dtype_override, device);
  Yeno codec = Yeno::load(config.audio_tokenizer_file, kCodecCodebooks, device);
  std::shared_ptr<const Tokenizer> tokenizer;
  try {
    tokenizer = std::make_shared<const Tokenizer>(Tokenizer::load(config.text_tokenizer_file));
  } catch (...) {
    throw Error::wrap_current(config.text_tokenizer_file);
  }
  MultistreamLm lm(config.model, ModelWeights::open(config.lm_model_file, dtype, device));
  // Parts is filled by position, so these values must follow the order of its fields.
  return std::make_shared<LmModule>(Parts{std::move(codec), std::move(lm), device,
                                          server.instance_name, server.log_dir,
                                          std::move(tokenizer), config.gen});
}

ModuleHandlers LmModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // shared_from_this needs a shared_ptr that already owns the module, which create provides; on an
  // unowned object it throws std::bad_weak_ptr.
  h.websocket = lm_streaming_handler(shared_from_this(), state.config);
  return h;
}

std::shared_ptr<ModuleObject> build_lm_module(const ModuleConfig& entry, const Config& server,
                                              const c10::Device& device) {
  return LmModule::create(entry.as<LmModuleConfig>(), server, device);
}

}  // namespace zorvi::server::lm
