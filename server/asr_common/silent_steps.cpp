/*
 * Feeds zeros through the same step_audio call that real frames take and ignores the events it
 * returns.
 */
#include "server/asr_common/silent_steps.h"

#include <ATen/ATen.h>

#include <cstdint>

#include "server/asr_common/frame_queue.h"

namespace zorvi::server::asr {

void step_silence_twice(AsrState& state, const Condition* condition, const StreamMask& mask) {
  // One tensor serves both steps; for 8 slots its shape is [8, 1, 1920].
  const at::Tensor silence = at::zeros(
      {static_cast<std::int64_t>(state.batch_size()), 1, static_cast<std::int64_t>(kFrameSamples)},
      at::TensorOptions().dtype(at::kFloat).device(state.device()));
  for (int i = 0; i < 2; ++i) state.step_audio(silence, condition, mask);
}

}  // namespace zorvi::server::asr
