// What the Python speech-to-text loop does for one slot around the script's step: before it,
// take at most one input message into the slot's row and update code; after it, turn the slot's
// flag and token into words. Both run with the slot table's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/asr_events.h"
#include "server/batched_asr/model_loop.h"
#include "server/batched_asr/slots.h"
#include "server/py_asr/markers.h"

namespace zorvi::server::py_asr {

inline constexpr const char* kPyAsrLogTarget = "zorvi_server::py_basr_module";

// The update codes of the step contract; a positive code is a marker with that many whole
// frames still queued.
inline constexpr std::int32_t kUpdateNoData = 0;
inline constexpr std::int32_t kUpdateActive = -1;
inline constexpr std::int32_t kUpdateReset = -2;

// The script's flag bits.
inline constexpr std::uint8_t kFlagActive = 1;
inline constexpr std::uint8_t kFlagMarkerReceived = 2;
inline constexpr std::uint8_t kFlagEndOfStream = 4;

using batched_asr::AsrSlot;
using batched_asr::SlotSnapshot;

// The word a batch index is collecting; it belongs to the index, not to the connection.
struct WordState {
  std::vector<std::uint32_t> tokens;
  std::uint64_t start_step = 0;
};

struct Drained {
  std::int32_t update = kUpdateNoData;
  std::optional<PendingMarker> marker;
};

// Takes at most one message of the slot in `entry` (none while kMaxQueuedSamples wait) and
// copies a frame, when one is due, into `row` (1920 samples; left alone otherwise). "Init" is
// answered with "Ready" and drops the index's unfinished word. A connection found gone empties
// the entry.
Drained drain_asr_slot(std::optional<AsrSlot>& entry, float* row, WordState& word,
                       std::size_t batch_idx, std::uint64_t step_idx, std::uint64_t asr_delay);

using WordEvents = std::pair<AsrWord, AsrEndWord>;

// Reads the slot's flag and token after a step with data. Nothing happens for an entry that is
// not the connection of `snapshot`. A token other than 0 and 3 joins the word; 0 or 3 ends a
// non-empty word, which is returned with its times (the connection's steps with data / 12.5);
// an end-of-stream flag without data drops the unfinished word.
std::optional<WordEvents> collect_asr_words(std::optional<AsrSlot>& entry,
                                            const SlotSnapshot& snapshot, std::uint8_t flag,
                                            std::uint32_t token, WordState& word,
                                            std::size_t batch_idx);

// Whether `entry` still holds the connection of `snapshot`.
bool unchanged(const std::optional<AsrSlot>& entry, const SlotSnapshot& snapshot);

}  // namespace zorvi::server::py_asr
