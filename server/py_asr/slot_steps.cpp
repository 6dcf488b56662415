/*
 * Turns one slot's waiting input into a row and update code before the script's step, and the
 * step's flag and token into a finished word after it. Audio of either kind passes through the
 * slot's sample queue, from which the row gets at most one frame per step. Both halves share the
 * index's WordState, which an Init clears and later tokens fill. As the connection may change
 * between them, the second half starts by comparing it with the snapshot.
 */
#include "server/py_asr/slot_steps.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "server/asr_common/frame_queue.h"
#include "server/logging/log.h"

namespace zorvi::server::py_asr {

namespace {

using asr::kFrameSamples;

// Empty `samples` can still yield a frame from audio queued earlier. Without one the row keeps its
// old content, so the code has to say that there is no data.
std::int32_t take_into_row(AsrSlot& slot, std::vector<float> samples, float* row) {
  auto frame = batched_asr::take_frame(slot, std::move(samples));
  if (!frame) return kUpdateNoData;
  std::copy_n(frame->data(), kFrameSamples, row);
  return kUpdateActive;
}

// Rounds down: 4000 queued samples count as 2 frames, with 160 left over. The cap keeps the cast
// from overflowing.
std::int32_t whole_frames(const AsrSlot& slot) {
  const std::size_t n = slot.pcm_queue.size() / kFrameSamples;
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool unchanged(const std::optional<AsrSlot>& entry, const SlotSnapshot& snapshot) {
  return snapshot.occupied && entry && entry->conn_id == snapshot.conn_id;
}

Drained drain_asr_slot(std::optional<AsrSlot>& entry, float* row, WordState& word,
                       std::size_t batch_idx, std::uint64_t step_idx, std::uint64_t asr_delay) {
  if (!entry) return {};
  AsrSlot& slot = *entry;
  if (slot.out_tx.is_closed()) {
    batched_asr::empty_entry(entry);
    return {};
  }
  // A slot with this much audio waiting takes no more: its input fills and its sender waits.
  if (slot.pcm_queue.size() >= batched_asr::kMaxQueuedSamples) {
    return {take_into_row(slot, {}, row), std::nullopt};
  }
  auto next = slot.in_rx.try_recv();
  if (next.is_disconnected()) {
    batched_asr::empty_entry(entry);
    return {};
  }
  if (next.is_empty()) return {take_into_row(slot, {}, row), std::nullopt};
  return std::visit(
      [&](auto&& m) -> Drained {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, asr::in::Init>) {
          word.tokens.clear();
          try {
            slot.out_tx.send(asr::out::Ready{});
          } catch (const ChannelClosed&) {
            // `slot` refers into the entry and is not to be touched after this; the reset is still
            // reported.
            batched_asr::empty_entry(entry);
          }
          return {kUpdateReset, std::nullopt};
        } else if constexpr (std::is_same_v<M, asr::in::Marker>) {
          ZLOG_INFO(kPyAsrLogTarget, "received marker", {{"batch_idx", batch_idx}, {"id", m.id}});
          const std::int32_t frames = whole_frames(slot);
          // At step 100, with 3 whole frames queued and a delay of 6, the marker gets step 109,
          // which leaves time for the audio queued before it.
          return {frames,
                  PendingMarker{slot.conn_id, batch_idx,
                                step_idx + static_cast<std::uint64_t>(frames) + asr_delay, m.id}};
        } else if constexpr (std::is_same_v<M, asr::in::Audio>) {
          return {take_into_row(slot, std::move(m.pcm), row), std::nullopt};
        } else {
          // Stays empty when the decoder gives no block or throws, so the step goes on with audio
          // already queued and bad data does not end the connection.
          std::vector<float> released;
          try {
            if (auto block = slot.decoder.decode(m.data))
              released.assign(block->begin(), block->end());
          } catch (...) {
            ZLOG_ERROR(kPyAsrLogTarget, "oggopus not supported",
                       {{"err", log::display(current_error_full())}});
          }
          return {take_into_row(slot, std::move(released), row), std::nullopt};
        }
      },
      std::move(next.value()));
}

std::optional<WordEvents> collect_asr_words(std::optional<AsrSlot>& entry,
                                            const SlotSnapshot& snapshot, std::uint8_t flag,
                                            std::uint32_t token, WordState& word,
                                            std::size_t batch_idx) {
  if (!unchanged(entry, snapshot)) return std::nullopt;
  if ((flag & (kFlagActive | kFlagMarkerReceived)) != 0) {
    const std::uint64_t count = ++entry->steps_with_data;
    if (token == kAsrEndOfWordToken || token == kAsrWordBreakToken) {
      if (word.tokens.empty()) return std::nullopt;
      // Both times come from the count of steps with data: a first token at 25 and the end at 50
      // give 2.0 s and 4.0 s.
      WordEvents events{AsrWord{std::move(word.tokens),
                                static_cast<double>(word.start_step) / kAsrFrameRate, batch_idx},
                        AsrEndWord{static_cast<double>(count) / kAsrFrameRate, batch_idx}};
      // A moved-from vector has unspecified content, and the tests for an unfinished word need it
      // empty.
      word.tokens.clear();
      return events;
    }
    if (word.tokens.empty()) word.start_step = count;
    word.tokens.push_back(token);
    return std::nullopt;
  }
  if ((flag & kFlagEndOfStream) != 0) word.tokens.clear();
  return std::nullopt;
}

}  // namespace zorvi::server::py_asr
