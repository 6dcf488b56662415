// The one model loop of a batched speech-to-text module. Each iteration takes at most one input
// message from every slot, fills one 1920-sample row per slot that has a frame, steps the whole
// batch once under a mask of those slots, and sends each result only to the connection the step
// ran for. The slot table's lock is held for assembly and for dispatch, never during the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <c10/core/Device.h>

#include "model/asr.h"
#include "model/conditioners.h"
#include "server/asr_common/event_messages.h"
#include "server/asr_common/step_inputs.h"
#include "server/batched_asr/slots.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server::batched_asr {

inline constexpr const char* kBatchedAsrLogTarget = "zorvi_server::batched_asr";

// What the loop learnt of one slot while assembling a batch.
struct SlotSnapshot {
  bool occupied = false;
  std::uint64_t conn_id = 0;
};

struct AssembledBatch {
  std::vector<float> pcm;              // batch_size x 1920, zero rows for slots without a frame
  std::vector<bool> mask;              // slots that gave a frame
  std::vector<SlotSnapshot> snapshot;  // taken before any input was read
  std::vector<std::size_t> resets;     // slots whose batch item restarts (their "Init")
  std::size_t with_data() const;
};

// What one slot's turn asks of the rest of the iteration.
struct SlotTurn {
  bool reset = false;                  // its "Init": the batch item restarts
  std::optional<std::int64_t> marker;  // the id of a marker read in this turn
};

// One slot's turn: at most one input message (see the loop's rules), its frame (non-finite
// samples as 0) copied into `row`. A slot with kMaxQueuedSamples queued takes no message. Empties
// the entry when its connection has gone.
SlotTurn drain_asr_slot(std::optional<AsrSlot>& entry, float* row, bool& has_frame,
                        std::size_t batch_idx);

// Queues a marker read in this iteration, due once the model has stepped through the slot's
// queued whole frames and then the asr delay. `step_count` is the count at the end of the
// iteration (with its step, if other slots gave frames), so a marker read while other slots
// step does not fall due a step early and cut off its connection's last words. One marker too
// many ends the connection.
void queue_marker(std::optional<AsrSlot>& entry, std::size_t batch_idx, std::int64_t id,
                  std::uint64_t step_count, std::uint64_t asr_delay);

// Takes the table's lock and drains every slot.
AssembledBatch assemble_asr_batch(AsrSlotTable& table, std::uint64_t step_count,
                                  std::uint64_t asr_delay);

// Sends the step's messages, then every marker due at `step_count`, to the slots that still
// belong to the step's connection. A word that cannot be decoded is logged and dropped; a slot
// whose output is closed is emptied.
void dispatch_asr_results(AsrSlotTable& table, const asr::WordDecoder& decode,
                          const std::vector<AsrEvent>& events, std::uint64_t step_count,
                          const std::vector<bool>& mask, const std::vector<SlotSnapshot>& snapshot);

// One step's model inputs for the token log: text (batch, 1), audio (batch, K, 1), on the CPU.
using TokenLogItem = asr::StepInputs;

struct ModelLoopParts {
  std::unique_ptr<AsrState> state;
  asr::WordDecoder decode;
  std::shared_ptr<AsrSlotTable> slots;
  std::optional<BlockingSender<TokenLogItem>> token_log_tx;
  std::optional<Condition> condition;
  c10::Device device = c10::kCPU;
};

// Warms the model up, then serves the slots until an error, which is thrown after every slot
// has been told with an "Error" message and emptied and the table has been closed.
void asr_model_loop(ModelLoopParts parts);

}  // namespace zorvi::server::batched_asr
