// The one model loop of a Python speech-to-text module. Every iteration takes at most one input
// from every slot, calls the script's `step` once for the whole batch, and sends each result
// only to the connection the step ran for. A failed step ends the connections of that step with
// "Error" and the loop goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/asr_common/event_messages.h"
#include "server/batched_asr/slots.h"
#include "server/py_asr/markers.h"
#include "server/py_asr/slot_steps.h"
#include "server/python/load_service.h"

namespace zorvi::server::py_asr {

using batched_asr::AsrSlotTable;

// The message every connection of a failed step gets before its slot is emptied.
inline constexpr const char* kStepFailedMessage = "model step failed";

struct PyAsrLoopParts {
  python::PyService service;
  asr::WordDecoder decode;
  std::shared_ptr<AsrSlotTable> slots;
  std::uint64_t asr_delay_in_tokens = 0;
};

// The results of one step with data, for dispatch.
struct StepResults {
  std::vector<WordEvents> words;          // in ascending batch index
  std::vector<std::vector<float>> heads;  // per batch index, its extra-head values
};

// Sends the step's words and "Step" messages to the entries still held by the step's
// connections, then the markers due at `step_idx`, emptying each echoed marker's entry. A word
// that cannot be decoded is dropped (ERROR "cannot decode word"); a closed output empties its
// entry. Takes the table's lock.
void dispatch_asr_results(AsrSlotTable& table, const asr::WordDecoder& decode,
                          const StepResults& results, std::uint64_t step_idx,
                          const std::vector<SlotSnapshot>& snapshot, MarkerHeap& markers);

// Serves the slots until an error that is not the script's, which is thrown after every slot
// has been told with "Error" and emptied and the table has been closed.
void py_asr_model_loop(PyAsrLoopParts parts);

}  // namespace zorvi::server::py_asr
