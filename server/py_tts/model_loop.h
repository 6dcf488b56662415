// The one model loop of a Python text-to-speech module. Each iteration takes at most one input
// item from every slot, calls the script's `step` once for the whole batch with the updates and
// three arrays the script fills, and turns each slot's row of the result into output for that
// slot's stream: word times, encoded audio and the end of the stream. The slot table's lock is
// held while gathering and emitting, never during the script's step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/batched_asr/model_loop.h"
#include "server/py_tts/slots.h"
#include "server/python/load_service.h"
#include "server/python/py_ref.h"

namespace zorvi::server::py_tts {

using batched_asr::SlotSnapshot;

inline constexpr std::size_t kFrameSamples = 1920;
inline constexpr std::size_t kCodeColumns = 33;
// Word times are AR steps at this rate.
inline constexpr double kStepsPerSecond = 12.5;

// The bits the script writes into `flags_out`.
enum MaskFlags : std::uint8_t {
  HAS_PCM = 1,
  IS_EOS = 2,
  WORD_FINISHED = 4,
  AR_STEP = 8,
  MISSING_WORDS = 16,
};

// One slot's input for the step: a word's tokens (-1 in front of an occupant's first word), or
// exactly [-2] for the end of its text, with the voice that goes with it.
struct PyTtsUpdate {
  std::size_t batch_idx = 0;
  std::vector<std::int32_t> tokens;
  PyVoice voice;

  bool operator==(const PyTtsUpdate&) const = default;
};

struct GatheredUpdates {
  std::vector<PyTtsUpdate> updates;    // ascending batch index, at most one per slot
  std::vector<SlotSnapshot> snapshot;  // taken before the slot's input was read
  bool any_occupied() const;
};

// Under the table's lock: records every entry's snapshot, empties the slots whose stream has
// gone (output closed, or input empty with no sender left) and those ended before their first
// word, and takes at most one item from each of the others.
GatheredUpdates gather_py_updates(PyTtsSlotTable& table);

// The dimensions an embedding reaches the script with: its shape when it has one to three
// entries whose product is the number of values; otherwise nothing (the script gets None).
std::optional<std::vector<std::int64_t>> embedding_dims(const PyVoiceEmbedding& voice);

// Under the interpreter lock: None, a str, or a float32 array of embedding_dims (or None).
python::PyRef py_voice(const PyVoice& voice);

// What one step's script call left for the server, copied out under the interpreter lock.
struct StepResult {
  std::vector<std::uint8_t> flags;  // batch_size entries
  std::vector<float> pcm;           // batch_size x kFrameSamples
};

// The three arrays of the step, owned by Python, created zero-filled.
struct StepArrays {
  explicit StepArrays(std::size_t batch_size);  // under the interpreter lock
  python::PyRef pcm_out;
  python::PyRef flags_out;
  python::PyRef code_out;
};

// Under the interpreter lock: builds the updates list, calls `step` and copies the flags and
// audio out. A failed build, a raising `step` or a non-contiguous array ("pcm is not
// contiguous", "mask is not contiguous", "tokens is not contiguous") is thrown.
void run_py_step(PyObject* service, const std::vector<PyTtsUpdate>& updates, StepArrays& arrays,
                 StepResult& result);

// One entry's share of a step's result; does nothing unless the entry still holds the
// snapshot's occupant and that occupant is started. Under the table's lock.
void emit_slot_output(std::optional<PyTtsSlot>& entry, std::size_t batch_idx,
                      const std::vector<SlotSnapshot>& snapshot, std::uint8_t flags,
                      const float* pcm_row);

// Every entry's share of the step, the entries side by side on the intra-op threads. Under
// the table's lock, without the interpreter lock.
void emit_step_output(std::vector<std::optional<PyTtsSlot>>& entries,
                      const std::vector<SlotSnapshot>& snapshot, const StepResult& result);

// The slot's oldest pending word as a "Text" message, from its last word start to now.
void flush_word(PyTtsSlot& slot);

// Ends the stream of an occupied entry because the model failed: "Error" (MessagePack
// formats), the outcome marked failed, the slot emptied.
void fail_py_entry(std::optional<PyTtsSlot>& entry);

// Serves the slots until the module is gone (nobody else holds the table). A failed step ends
// the streams it ran for and the loop goes on with new arrays; any other failure ends every
// open stream, closes the table ("model loop stopped") and is thrown.
void py_tts_model_loop(std::shared_ptr<PyTtsSlotTable> slots, python::PyService service);

}  // namespace zorvi::server::py_tts
