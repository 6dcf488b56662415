/*
 * Assembles a batched speech-to-text service from its configuration. `create` loads the models,
 * makes one slot table and moves the model state into a background loop; from then on the module
 * object and the loop share just that table, which the handlers and `info` work from. Token
 * logging, when configured, adds a channel with its sending end in the loop and its receiving end
 * in a writer. The order inside `create` matters, since the models are moved from one owner to the
 * next.
 */
#include "server/batched_asr/batched_asr_module.h"

#include <chrono>
#include <cmath>

#include "model/asr.h"
#include "base/error.h"
#include "model/lm.h"
#include "model/tokenizer.h"
#include "server/modules/speech_models.h"
#include "model/yeno.h"
#include "server/session/model_dtype.h"
#include "server/session/session_log_name.h"
#include "server/batched_asr/model_loop.h"
#include "server/batched_asr/routes.h"
#include "server/batched_asr/token_log.h"
#include "server/logging/log.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server::batched_asr {

std::uint64_t batched_asr_delay(const AsrModuleConfig& config) {
  if (!config.conditioning_delay) return config.asr_delay_in_tokens;
  const float product = 12.5f * *config.conditioning_delay;
  // Negative and NaN products are replaced before the cast, as converting them to an unsigned
  // integer is undefined. A delay of 0.5 gives 6.25, truncated to 6, so the result is 7 steps.
  const float steps = std::isnan(product) || product < 0.0f ? 0.0f : std::trunc(product);
  return static_cast<std::uint64_t>(steps) + 1;
}

namespace {

std::optional<Condition> delay_condition(const MultistreamLm& lm, const AsrModuleConfig& config) {
  const ConditionProvider* provider = lm.condition_provider();
  // A model without a condition provider leaves here before the two settings are checked, so
  // neither is required of it; `conditioning_delay` still changes the step delay in
  // batched_asr_delay.
  if (!provider) return std::nullopt;
  const bool learnt = config.conditioning_learnt_padding;
  // With a provider, exactly one of the two settings has to be given: both together and neither
  // are refused by the two checks.
  if (config.conditioning_delay && learnt) {
    throw Error("conditioning_delay/conditioning_learnt_padding cannot be both set");
  }
  if (!config.conditioning_delay && !learnt) {
    throw Error("conditioning_delay/conditioning_learnt_padding is required");
  }
  // The configured delay is passed with its sign flipped, so 0.5 becomes a "delay" condition of
  // -0.5.
  Condition condition = config.conditioning_delay
                            ? provider->condition_f32("delay", -*config.conditioning_delay)
                            : provider->padding_condition("delay");
  ZLOG_INFO(kBatchedAsrLogTarget, "generated conditions",
            {{"conditions", log::debug(condition.debug_string())}});
  return condition;
}

}  // namespace

std::shared_ptr<BatchedAsrModule> BatchedAsrModule::create(std::uint64_t batch_size,
                                                           const AsrModuleConfig& config,
                                                           const Config& server,
                                                           const c10::Device& device,
                                                           std::string path) {
  // Refused before the costly model loading, and before a table and a state without slots could be
  // built.
  if (batch_size == 0) throw Error("batch_size must be at least 1");
  const c10::ScalarType dtype = model_dtype(config.dtype_override, device);
  const auto batch = static_cast<int64_t>(batch_size);
  MultistreamLm lm = load_speech_lm(config.model, config.lm_model_file, dtype, device, batch);
  Yeno codec = load_speech_codec(config.model, config.audio_tokenizer_file, device, batch);
  std::shared_ptr<const Tokenizer> tokenizer = load_text_tokenizer(config.text_tokenizer_file);

  auto slots = std::make_shared<AsrSlotTable>(static_cast<std::size_t>(batch_size));
  const std::uint64_t asr_delay = batched_asr_delay(config);
  const double temperature = config.temperature.value_or(0.0);

  // These three are filled together or stay empty together, which is why testing `log_base`
  // further down is enough to dereference `token_log_rx`.
  std::optional<std::filesystem::path> log_base;
  std::optional<BlockingSender<TokenLogItem>> token_log_tx;
  std::optional<BlockingReceiver<TokenLogItem>> token_log_rx;
  if (config.log_frequency_s) {
    // Checked here, on the caller's thread, so a bad period stops `create` before the loop is
    // spawned.
    check_log_period(*config.log_frequency_s);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge value in the unsigned cast below.
    if (now.count() < 0) throw Error("system clock is set before the Unix epoch");
    const auto micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    // The log name takes whole seconds and the leftover microseconds apart: 1500000 becomes 1 and
    // 500000.
    log_base = std::filesystem::path(server.log_dir) /
               session_log_name(server.instance_name, "asr", micros / 1000000, micros % 1000000);
    auto [tx, rx] = blocking_channel<TokenLogItem>();
    token_log_tx.emplace(std::move(tx));
    token_log_rx.emplace(std::move(rx));
  }

  // Has to come before `lm` is moved into the state below, because the condition is computed by
  // the model's own provider.
  std::optional<Condition> condition = delay_condition(lm, config);
  auto state =
      std::make_unique<AsrState>(static_cast<std::size_t>(batch_size), asr_delay, temperature,
                                 std::make_unique<YenoAsrCodec>(std::move(codec)),
                                 std::make_unique<MultistreamLm>(std::move(lm)));

  // `slots` is copied, since the module keeps its own reference, while the state, the log sender
  // and the condition are handed over. The decode lambda holds the tokenizer's shared_ptr, so the
  // tokenizer lives as long as the loop needs it.
  ModelLoopParts parts{
      std::move(state),
      [tokenizer](const std::vector<std::uint32_t>& ids) { return tokenizer->decode(ids); },
      slots,
      std::move(token_log_tx),
      std::move(condition),
      device};
  // The lambda is mutable because it moves `parts` out when it runs, so it can serve for one run
  // only. Errors in the warm-up arise on that thread, not in `create`.
  spawn_blocking_named("model_loop",
                       [parts = std::move(parts)]() mutable { asr_model_loop(std::move(parts)); });
  if (log_base) start_log_loop(*log_base, *config.log_frequency_s, std::move(*token_log_rx));

  return std::make_shared<BatchedAsrModule>(config, std::move(slots), std::move(path));
}

ModuleHandlers BatchedAsrModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // shared_from_this needs a shared_ptr that already owns the module, which `create` provides; on
  // a module built on the stack it would throw std::bad_weak_ptr.
  h.websocket = batched_asr_streaming_handler(shared_from_this(), state.config);
  h.post = batched_asr_post_handler(shared_from_this(), state.config);
  return h;
}

std::optional<ModuleInfo> BatchedAsrModule::info() const {
  // The used slots are counted anew at each call, so the figure is a momentary one, while the
  // other entries are fixed at creation.
  return ModuleInfo{{"type", "batched_asr"},
                    {"path", path_},
                    {"lm", config_.lm_model_file},
                    {"audio_tokenizer", config_.audio_tokenizer_file},
                    {"used_slots", std::to_string(count_used_slots(*slots_))},
                    {"total_slots", std::to_string(slots_->batch_size())}};
}

std::shared_ptr<ModuleObject> build_batched_asr_module(const ModuleConfig& entry,
                                                       const Config& server,
                                                       const c10::Device& device) {
  return BatchedAsrModule::create(entry.batch_size, entry.as<AsrModuleConfig>(), server, device,
                                  entry.path);
}

}  // namespace zorvi::server::batched_asr
