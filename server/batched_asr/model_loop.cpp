/*
 * Runs audio from many connections through one shared model, a batch step at a time. `serve`
 * repeats a cycle: assembly drains inputs into rows under the table lock, resets are applied, the
 * model steps without the lock, and dispatch takes it again to send the results. Connections can
 * come and go in the unlocked gap, so results are matched by connection id against the snapshot
 * from assembly. `step_count` ties the halves together: marker targets are computed from it and
 * markers are released against it.
 */
#include "server/batched_asr/model_loop.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/asr_common/frame_queue.h"
#include "server/asr_common/silent_steps.h"
#include "server/logging/log.h"
#include "server/metrics.h"

namespace zorvi::server::batched_asr {

namespace {

using asr::kFrameSamples;

// Polling period of an idle loop.
constexpr auto kIdleSleep = std::chrono::milliseconds(2);

// Copies a frame into its row; NaN and infinities become 0 so they never reach the shared
// caches behind the mask.
void fill_row(float* row, const std::vector<float>& frame) {
  // Reads exactly kFrameSamples values, so the frame must hold at least that many, as those from
  // take_frame do.
  for (std::size_t i = 0; i < kFrameSamples; ++i)
    row[i] = std::isfinite(frame[i]) ? frame[i] : 0.0f;
}

void take_into_row(AsrSlot& slot, std::vector<float> samples, float* row, bool& has_frame) {
  // Empty `samples` ask for a frame from what is already queued. Without a whole frame the row
  // keeps its zeros and `has_frame` stays as the caller set it.
  if (auto frame = take_frame(slot, std::move(samples))) {
    fill_row(row, *frame);
    has_frame = true;
    ++slot.steps_with_data;
  }
}

bool still_held(const AsrSlotTable& table, const std::vector<std::optional<AsrSlot>>& entries,
                const std::vector<SlotSnapshot>& snapshot, std::size_t i) {
  // The ids are compared because a slot can be emptied and given to a new connection while the
  // model steps; occupancy alone would send one client's words to another. The bounds come first,
  // so an index outside either vector counts as not held.
  return i < entries.size() && i < snapshot.size() && snapshot[i].occupied && entries[i] &&
         entries[i]->conn_id == snapshot[i].conn_id;
}

// A send to a connection that has gone empties its slot.
void send_or_empty(std::optional<AsrSlot>& entry, asr::OutMsg message) {
  // The entry must be occupied on entry but may be empty on return, so callers that go on using it
  // have to test it again.
  try {
    entry->out_tx.send(std::move(message));
  } catch (const ChannelClosed&) {
    empty_entry(entry);
  }
}

std::string milliseconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fms", seconds * 1000.0);
  return text;
}

}  // namespace

std::size_t AssembledBatch::with_data() const {
  std::size_t n = 0;
  for (const bool b : mask) n += b ? 1 : 0;
  return n;
}

SlotTurn drain_asr_slot(std::optional<AsrSlot>& entry, float* row, bool& has_frame,
                        std::size_t batch_idx) {
  if (!entry) return {};
  AsrSlot& slot = *entry;
  // Tested before any input is read, so a connection that no longer listens takes no further part
  // in the batch.
  if (slot.out_tx.is_closed()) {
    empty_entry(entry);
    return {};
  }
  // The message stays in the channel while a queued frame is used up, so the backlog shrinks by up
  // to 1920 samples per turn until reading resumes.
  if (slot.pcm_queue.size() >= kMaxQueuedSamples) {
    take_into_row(slot, {}, row, has_frame);
    return {};
  }
  auto next = slot.in_rx.try_recv();
  if (next.is_disconnected()) {
    empty_entry(entry);
    return {};
  }
  // No new input is not the end of the turn: audio left from an earlier, larger message can still
  // fill this step's row.
  if (next.is_empty()) {
    take_into_row(slot, {}, row, has_frame);
    return {};
  }
  return std::visit(
      [&](auto&& m) -> SlotTurn {
        using M = std::decay_t<decltype(m)>;
        // The turn yields a reset but no frame, so the slot is masked out of this step and its
        // audio starts on a freshly reset batch item. The reset is reported even if sending
        // "Ready" has just emptied the entry.
        if constexpr (std::is_same_v<M, asr::in::Init>) {
          send_or_empty(entry, asr::out::Ready{});
          return {.reset = true};
        } else if constexpr (std::is_same_v<M, asr::in::Marker>) {
          ZLOG_INFO(kBatchedAsrLogTarget, "received marker", {{"bid", batch_idx}, {"id", m.id}});
          // Only the id is handed back; the target depends on whether this iteration will step,
          // which is unknown until the other slots have been drained.
          return {.marker = m.id};
        } else if constexpr (std::is_same_v<M, asr::in::Audio>) {
          take_into_row(slot, std::move(m.pcm), row, has_frame);
          return {};
        } else {
          // A packet that fails to decode is logged and dropped, and the connection stays. When
          // the decoder releases nothing, take_into_row is not called and the slot sits out this
          // step.
          try {
            if (const auto released = slot.decoder.decode(m.data)) {
              take_into_row(slot, std::vector<float>(released->begin(), released->end()), row,
                            has_frame);
            }
          } catch (...) {
            ZLOG_ERROR(kBatchedAsrLogTarget, "oggopus not supported",
                       {{"err", log::display(current_error_full())}});
          }
          return {};
        }
      },
      std::move(next.value()));
}

void queue_marker(std::optional<AsrSlot>& entry, std::size_t batch_idx, std::int64_t id,
                  std::uint64_t step_count, std::uint64_t asr_delay) {
  if (!entry) return;
  // Integer division counts whole frames only: at step 10, with 4000 samples queued and a delay of
  // 6, the target is 10 + 2 + 6 = 18, and the 160 samples left over do not count.
  const std::uint64_t target = step_count + entry->pcm_queue.size() / kFrameSamples + asr_delay;
  try {
    // `push` throws when too many markers wait. Catching it here confines the failure to this
    // connection; otherwise it would leave assembly and end the loop for all slots.
    entry->markers.push(target, id);
  } catch (const Error& e) {
    ZLOG_ERROR(kBatchedAsrLogTarget, "ending connection",
               {{"bid", batch_idx}, {"err", log::display(e.full())}});
    empty_entry(entry);
  }
}

AssembledBatch assemble_asr_batch(AsrSlotTable& table, std::uint64_t step_count,
                                  std::uint64_t asr_delay) {
  const std::size_t batch = table.batch_size();
  AssembledBatch out;
  out.pcm.assign(batch * kFrameSamples, 0.0f);
  out.mask.assign(batch, false);
  out.snapshot.resize(batch);
  // Held through all passes below, so the snapshot, the drained inputs and the queued markers
  // describe the same connections.
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  for (std::size_t i = 0; i < batch; ++i) {
    if (entries[i]) out.snapshot[i] = {true, entries[i]->conn_id};
  }
  std::vector<std::optional<std::int64_t>> markers(batch);
  // Markers are set aside in this pass and queued in the next one, once it is known whether any
  // slot gave a frame.
  for (std::size_t i = 0; i < batch; ++i) {
    bool has_frame = false;
    const SlotTurn turn =
        drain_asr_slot(entries[i], out.pcm.data() + i * kFrameSamples, has_frame, i);
    if (turn.reset) out.resets.push_back(i);
    markers[i] = turn.marker;
    out.mask[i] = has_frame;
  }
  // With step_count 10, one frame from any slot makes this 11, the value dispatch will see after
  // the step; with no frames it stays 10.
  const std::uint64_t count_after = step_count + (out.with_data() > 0 ? 1 : 0);
  for (std::size_t i = 0; i < batch; ++i) {
    if (markers[i]) queue_marker(entries[i], i, *markers[i], count_after, asr_delay);
  }
  return out;
}

void dispatch_asr_results(AsrSlotTable& table, const asr::WordDecoder& decode,
                          const std::vector<AsrEvent>& events, std::uint64_t step_count,
                          const std::vector<bool>& mask,
                          const std::vector<SlotSnapshot>& snapshot) {
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AsrStep>) {
            // A step event has no slot of its own, so it goes to each masked slot still held by
            // the same connection; word events carry a `batch_idx` instead.
            for (std::size_t i = 0; i < entries.size(); ++i) {
              if (i >= mask.size() || !mask[i] || !still_held(table, entries, snapshot, i))
                continue;
              send_or_empty(entries[i], asr::step_message(e, i, entries[i]->pcm_queue.size()));
            }
          } else if constexpr (std::is_same_v<E, AsrWord>) {
            if (!still_held(table, entries, snapshot, e.batch_idx)) return;
            asr::OutMsg word;
            // Decoding has its own try block so that a bad word costs just that word, and the
            // remaining events of the step still go out.
            try {
              word = asr::word_message(e, decode);
            } catch (...) {
              ZLOG_ERROR(kBatchedAsrLogTarget, "cannot decode word",
                         {{"bid", e.batch_idx}, {"err", log::display(current_error_full())}});
              return;
            }
            send_or_empty(entries[e.batch_idx], std::move(word));
          } else {
            if (!still_held(table, entries, snapshot, e.batch_idx)) return;
            send_or_empty(entries[e.batch_idx], asr::end_word_message(e));
          }
        },
        event);
  }
  // Runs after the events, so a marker follows the words of the step that made it due. No snapshot
  // check is needed, as markers live in the entry and belong to whoever holds it; slots masked out
  // of the step are visited too.
  for (auto& entry : entries) {
    if (!entry) continue;
    for (const auto id : entry->markers.take_due(step_count)) {
      send_or_empty(entry, asr::out::Marker{id});
      // A failed send has emptied the entry, and another send would dereference nothing. The ids
      // being looped over are a separate vector, so they outlive it.
      if (!entry) break;
    }
  }
}

namespace {

void serve(ModelLoopParts& parts) {
  AsrState& state = *parts.state;
  AsrSlotTable& table = *parts.slots;
  const std::size_t batch = table.batch_size();
  const Condition* condition = parts.condition ? &*parts.condition : nullptr;

  ZLOG_INFO(kBatchedAsrLogTarget, "warming-up the asr");
  // All slots are unmasked here, and neither the log callback nor `step_count` is involved, so the
  // warm-up leaves no trace in the token log or in marker targets.
  asr::step_silence_twice(state, condition,
                          StreamMask(std::vector<bool>(batch, true), parts.device));
  ZLOG_INFO(kBatchedAsrLogTarget, "starting asr loop " + std::to_string(batch));

  const AsrStepCallback on_step =
      parts.token_log_tx ? asr::step_inputs_sender(*parts.token_log_tx, kBatchedAsrLogTarget)
                         : AsrStepCallback{};
  std::uint64_t step_count = 0;
  KernelThreadShare cores;  // counted while some slot has audio
  for (;;) {
    AssembledBatch assembled = assemble_asr_batch(table, step_count, state.asr_delay_in_tokens());
    // Applied before the step, so that no state of a slot's former connection carries over. A
    // failed reset is logged and the loop goes on.
    for (const std::size_t i : assembled.resets) {
      try {
        state.reset_batch_idx(i);
      } catch (...) {
        ZLOG_ERROR(kBatchedAsrLogTarget, "failed to reset batch",
                   {{"err", log::display(current_error_full())}, {"bid", i}});
      }
    }
    const std::size_t with_data = assembled.with_data();
    // An iteration without frames is not a step: the count stands still and dispatch is skipped,
    // so waiting markers go out only after a later step. The sleep keeps the idle loop from
    // spinning.
    if (with_data == 0) {
      cores.idle();
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    cores.apply();
    const StreamMask mask(assembled.mask, parts.device);
    // from_blob merely borrows `assembled.pcm`; the forced copy gives the tensor its own memory
    // even when the device is the CPU, where `to` could otherwise return the same storage.
    const at::Tensor pcm =
        at::from_blob(assembled.pcm.data(),
                      {static_cast<int64_t>(batch), 1, static_cast<int64_t>(kFrameSamples)},
                      at::kFloat)
            .to(parts.device, at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    const auto start = std::chrono::steady_clock::now();
    const auto events = state.step_audio(pcm, condition, mask, on_step);
    const double dt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics::asr_model_step_duration().observe(dt);
    ZLOG_INFO(kBatchedAsrLogTarget, milliseconds_text(dt),
              {{"step_idx", step_count}, {"with_data", with_data}});
    // Raised before dispatch so that it equals the `count_after` used in assembly: a marker with
    // target 11 leaves after the step that started at count 10.
    ++step_count;
    dispatch_asr_results(table, parts.decode, events, step_count, assembled.mask,
                         assembled.snapshot);
    // A slot whose logits broke cannot go on; its connection is ended, the others are not.
    if (!state.faulty_slots().empty()) {
      // Dispatch has released the lock by now, so it is taken afresh, and the connection is
      // checked again because dispatch may have emptied the slot or a new client may have claimed
      // it.
      std::lock_guard lock(table.mutex());
      for (const std::size_t i : state.faulty_slots()) {
        if (!still_held(table, table.entries(), assembled.snapshot, i)) continue;
        ZLOG_ERROR(kBatchedAsrLogTarget, "non-finite model output, ending connection",
                   {{"bid", i}});
        // The message has to precede the emptying, which gives up the entry and the sender in it.
        send_or_empty(table.entries()[i], asr::out::Error{"non-finite model output"});
        empty_entry(table.entries()[i]);
      }
    }
  }
}

}  // namespace

void asr_model_loop(ModelLoopParts parts) {
  try {
    // `parts` is passed by reference and stays owned here, so the slot table is still reachable in
    // the catch block after `serve` has thrown.
    serve(parts);
  } catch (...) {
    // Done before the rethrow, so waiting clients are told the reason first; current_error_full is
    // called here because the exception is current only inside the handler.
    close_after_loop_end(*parts.slots, current_error_full(),
                         "the speech-to-text model loop has ended");
    throw;
  }
}

}  // namespace zorvi::server::batched_asr
