#include "server/batched_asr/slots.h"

#include <utility>

#include "base/error.h"
#include "server/asr_common/frame_queue.h"
#include "server/metrics.h"

namespace zorvi::server::batched_asr {

namespace {
constexpr std::uint32_t kStreamRate = 24000;
}  // namespace

AsrSlotTable::~AsrSlotTable() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) empty_entry(entry);
}

std::atomic<std::uint64_t>& conn_id_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::optional<AcquiredSlot> acquire_asr_slot(AsrSlotTable& table, std::atomic<std::uint64_t>& ids) {
  std::lock_guard lock(table.mutex());
  if (const auto& reason = table.closed_reason()) {
    throw Error("the speech-to-text model loop has ended: " + *reason);
  }
  auto& entries = table.entries();
  std::size_t batch_idx = 0;
  while (batch_idx < entries.size() && entries[batch_idx]) ++batch_idx;
  if (batch_idx == entries.size()) return std::nullopt;

  auto [in_tx, in_rx] = bounded_channel<asr::InMsg>(kSlotInputCapacity);
  auto [out_tx, out_rx] = unbounded_channel<asr::OutMsg>();
  audio::OggOpusDecoder decoder(kStreamRate, asr::kFrameSamples);

  metrics::asr_open_channels().inc();
  const std::uint64_t conn_id = ids.fetch_add(1);
  entries[batch_idx].emplace(
      AsrSlot{std::move(in_rx), {}, std::move(decoder), std::move(out_tx), conn_id, 0, {}});
  return AcquiredSlot{std::move(in_tx), batch_idx, std::move(out_rx)};
}

void release_asr_slot(AsrSlot slot) {
  metrics::asr_open_channels().dec();
  metrics::asr_connection_num_steps().observe(static_cast<double>(slot.steps_with_data));
  // The channels, the queue, the decoder and the markers go with `slot` here.
}

void empty_entry(std::optional<AsrSlot>& entry) {
  if (!entry) return;
  AsrSlot slot = std::move(*entry);
  entry.reset();
  release_asr_slot(std::move(slot));
}

std::optional<std::vector<float>> take_frame(AsrSlot& slot, std::vector<float> samples) {
  return asr::take_frame(slot.pcm_queue, std::move(samples));
}

void close_after_loop_end(AsrSlotTable& table, std::string reason, const std::string& message) {
  std::lock_guard lock(table.mutex());
  table.close(std::move(reason));
  for (auto& entry : table.entries()) {
    if (!entry) continue;
    try {
      entry->out_tx.send(asr::out::Error{message});
    } catch (const ChannelClosed&) {
      // The connection has gone already; emptying is all that is left.
    }
    empty_entry(entry);
  }
}

std::size_t count_used_slots(AsrSlotTable& table) {
  std::lock_guard lock(table.mutex());
  std::size_t used = 0;
  for (const auto& entry : table.entries()) used += entry.has_value() ? 1 : 0;
  return used;
}

}  // namespace zorvi::server::batched_asr
