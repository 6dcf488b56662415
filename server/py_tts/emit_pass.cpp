// The output pass encodes the slots' frames on the kernel pool.
#include "model/parallel_chunks.h"
#include "server/py_tts/model_loop.h"

namespace zorvi::server::py_tts {

void emit_step_output(std::vector<std::optional<PyTtsSlot>>& entries,
                      const std::vector<SlotSnapshot>& snapshot, const StepResult& result) {
  // Each entry is touched by one thread only; an Opus frame takes a fraction of a millisecond,
  // so even one entry is worth a chunk of its own.
  kernels::parallel_chunks(
      static_cast<std::int64_t>(entries.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto b = static_cast<std::size_t>(begin); b < static_cast<std::size_t>(end); ++b) {
          emit_slot_output(entries[b], b, snapshot, result.flags[b],
                           result.pcm.data() + b * kFrameSamples);
        }
      });
}

}  // namespace zorvi::server::py_tts
