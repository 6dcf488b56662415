// The batch slots of a batched speech-to-text module. Each connection holds one slot for its
// whole life; its index is the connection's row in every batch step. The connection talks to
// the model loop only through the slot's two channels; only the model loop empties slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/ogg_opus_decoder.h"
#include "server/asr_common/pending_markers.h"
#include "server/protocol/asr_messages.h"
#include "server/runtime/channel.h"

namespace zorvi::server::batched_asr {

// Messages a connection may have waiting for the model loop. A client that sends faster than
// the model steps waits for room (and so is slowed down through TCP) instead of growing memory.
inline constexpr std::size_t kSlotInputCapacity = 256;
// While a slot has this much audio queued (30 s) the model loop takes no further input from it,
// so its input channel fills and the connection waits instead of the queue growing.
inline constexpr std::size_t kMaxQueuedSamples = 30 * 24000;

struct AsrSlot {
  Receiver<asr::InMsg> in_rx;
  std::deque<float> pcm_queue;  // received samples not yet given to the model
  audio::OggOpusDecoder decoder;
  UnboundedSender<asr::OutMsg> out_tx;
  std::uint64_t conn_id = 0;
  std::uint64_t steps_with_data = 0;  // iterations in which the slot gave a frame
  asr::PendingMarkers markers;        // dropped with the slot
};

// One mutex over exactly `batch_size` entries; entry i is batch row i.
class AsrSlotTable {
 public:
  explicit AsrSlotTable(std::size_t batch_size) : entries_(batch_size) {}
  ~AsrSlotTable();
  AsrSlotTable(const AsrSlotTable&) = delete;
  AsrSlotTable& operator=(const AsrSlotTable&) = delete;

  std::size_t batch_size() const { return entries_.size(); }

  // Once the model loop has ended nothing serves the slots: every later acquisition fails with
  // `reason`. The caller holds the lock.
  void close(std::string reason) { closed_reason_ = std::move(reason); }
  const std::optional<std::string>& closed_reason() const { return closed_reason_; }

  // Everything that reads or writes an entry holds this lock.
  std::mutex& mutex() { return mutex_; }
  std::vector<std::optional<AsrSlot>>& entries() { return entries_; }

 private:
  std::mutex mutex_;
  std::vector<std::optional<AsrSlot>> entries_;
  std::optional<std::string> closed_reason_;
};

// What a connection keeps of its slot.
struct AcquiredSlot {
  Sender<asr::InMsg> in_tx;
  std::size_t batch_idx = 0;
  Receiver<asr::OutMsg> out_rx;
};

// Connection ids shared by every batched_asr module of the process, from 0.
std::atomic<std::uint64_t>& conn_id_counter();

// Takes the first empty entry: the connection's ends of the new slot's channels, or nothing
// when every entry is taken (then no id is used and no metric moves). A decoder that cannot be
// made, or a table closed because its model loop has ended, is thrown and leaves the table, the
// counter and the metrics as they were.
std::optional<AcquiredSlot> acquire_asr_slot(AsrSlotTable& table,
                                             std::atomic<std::uint64_t>& ids = conn_id_counter());

// What emptying an entry does to its slot: one open channel less, its step count observed,
// both channels and the decoder dropped (the connection's `in_tx` sends fail from then on and
// its `out_rx` ends after the queued messages). The caller holds the table's lock.
void release_asr_slot(AsrSlot slot);
// Empties `entry` through release_asr_slot; an empty entry stays as it is.
void empty_entry(std::optional<AsrSlot>& entry);

// At most one 1920-sample frame of the slot's queue with `samples` appended.
std::optional<std::vector<float>> take_frame(AsrSlot& slot, std::vector<float> samples = {});

std::size_t count_used_slots(AsrSlotTable& table);

// What a model loop that ends leaves behind: the table closed with `reason`, and every
// connection told with "Error" {`message`} before its entry is emptied. Takes the table's lock.
void close_after_loop_end(AsrSlotTable& table, std::string reason, const std::string& message);

}  // namespace zorvi::server::batched_asr
