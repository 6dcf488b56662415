/*
 * Builds a callback that owns its sender and copies a step's tensors to the CPU before they enter
 * the log channel.
 */
#include "server/asr_common/step_inputs.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "server/logging/log.h"

namespace zorvi::server::asr {

AsrStepCallback step_inputs_sender(BlockingSender<StepInputs> log_tx, const char* log_target) {
  return [log_tx = std::move(log_tx), log_target](const at::Tensor& text,
                                                  const std::vector<at::Tensor>& audio) mutable {
    try {
      std::vector<at::Tensor> codes;
      codes.reserve(audio.size());
      for (const auto& a : audio) codes.push_back(a.to(at::kCPU));
      // Stacking K tensors of shape [B, 1] along dimension 1 gives [B, K, 1]. An empty `audio`
      // makes at::stack throw, which ends in the catch below.
      log_tx.send(StepInputs{text.to(at::kCPU), at::stack(codes, 1)});
    } catch (...) {
      ZLOG_ERROR(log_target, "failed to send log", {{"err", log::display(current_error_full())}});
    }
  };
}

}  // namespace zorvi::server::asr
