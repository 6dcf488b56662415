/*
 * Lends table entries to streams and carries each stream's items to the model loop under a byte
 * budget. Acquiring makes two channels: the entry keeps the reading end of the input and the
 * writing end of the output, and the stream gets the opposite ends. Emptying the entry drops the
 * table's ends, which is how the stream learns that it is over. Acquiring and counting take the
 * table's lock themselves, while the two release functions leave that to their caller.
 */
#include "server/py_tts/slots.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "server/metrics.h"

namespace zorvi::server::py_tts {

// A five-letter ASCII word with two tokens counts 5 + 2 * 4 = 13 bytes; an end of stream counts
// nothing.
std::size_t input_bytes(const PyTtsInput& item) {
  if (const auto* word = std::get_if<input::Word>(&item)) {
    return word->text.size() + word->tokens.size() * sizeof(std::uint32_t);
  }
  if (const auto* voice = std::get_if<input::Voice>(&item)) {
    return voice->embeddings.size() * sizeof(float) + voice->shape.size() * sizeof(std::uint64_t);
  }
  return 0;
}

asio::awaitable<void> PyTtsInputSender::send(PyTtsInput item) {
  if (tx_.is_disconnected()) throw ChannelClosed("sending on a closed channel");
  // Capped at the whole budget, since a larger request could not be met: with a budget of 100, an
  // item of 250 bytes takes all 100.
  const std::size_t share = std::min(input_bytes(item), budget_bytes_);
  SemaphorePermit permit;
  if (share > 0) permit = co_await budget_->acquire(share);
  // The permit travels with its item, so the bytes stay counted until the item is dropped, not
  // just until it is queued.
  tx_.send(QueuedInput{std::move(item), std::move(permit)});
}

PyTtsSlotTable::~PyTtsSlotTable() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) empty_py_entry(entry);
}

std::atomic<std::uint64_t>& py_connection_ids() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

std::optional<AcquiredPySlot> acquire_py_slot(PyTtsSlotTable& table, OutputFormat format,
                                              std::optional<std::string> voice,
                                              std::atomic<std::uint64_t>& ids,
                                              std::size_t budget_bytes) {
  std::lock_guard lock(table.mutex());
  if (const auto& reason = table.closed_reason()) throw Error(*reason);
  auto& entries = table.entries();
  std::size_t batch_idx = 0;
  while (batch_idx < entries.size() && entries[batch_idx]) ++batch_idx;
  if (batch_idx == entries.size()) return std::nullopt;

  auto [in_tx, in_rx] = blocking_channel<QueuedInput>();
  auto [out_tx, out_rx] = unbounded_channel<Chunk>();
  OutputEncoder encoder(format);
  // Queued before the entry is filled, so no model output can get ahead of them.
  if (auto ready = encoder.encode_msg(tts::out::Ready{})) out_tx.send(std::move(*ready));
  if (auto header = encoder.header()) out_tx.send(std::move(*header));

  PyVoice pending_voice;
  if (voice) pending_voice = std::move(*voice);
  // Raised only after the encoder is made, so an encoder that throws leaves the gauge unchanged.
  metrics::py_open_channels().inc();
  auto outcome = std::make_shared<TtsModelOutcome>();
  entries[batch_idx].emplace(PyTtsSlot{std::move(in_rx),
                                       std::move(encoder),
                                       {},
                                       std::move(pending_voice),
                                       std::move(out_tx),
                                       ids.fetch_add(1),
                                       0,
                                       0,
                                       false,
                                       outcome});
  // The budget is made anew for this slot, so one stream's backlog does not hold up another.
  return AcquiredPySlot{
      PyTtsInputSender(std::move(in_tx), std::make_shared<AsyncSemaphore>(budget_bytes),
                       budget_bytes),
      batch_idx, std::move(out_rx), std::move(outcome)};
}

void release_py_slot(PyTtsSlot slot) {
  metrics::py_model_connection_num_steps().observe(static_cast<double>(slot.ar_steps));
  metrics::py_open_channels().dec();
  // In this order: the input (later sends fail), the output (the stream sees its end once the
  // queued chunks are read), then the rest.
  { auto input = std::move(slot.input); }
  { auto output = std::move(slot.output); }
}

void empty_py_entry(std::optional<PyTtsSlot>& entry) {
  if (!entry) return;
  PyTtsSlot slot = std::move(*entry);
  entry.reset();
  release_py_slot(std::move(slot));
}

std::size_t count_used_slots(PyTtsSlotTable& table) {
  std::lock_guard lock(table.mutex());
  std::size_t used = 0;
  for (const auto& entry : table.entries()) used += entry.has_value() ? 1 : 0;
  return used;
}

}  // namespace zorvi::server::py_tts
