/*
 * Runs the module's batch steps in an endless loop. Under the interpreter lock, each round fills
 * the input arrays from the slots, calls the script and collects words and head values;
 * dispatch_asr_results then sends them with that lock released. Slots can change hands between
 * these phases, so a snapshot of connection ids decides which entries a result may reach. Word
 * states, markers and the step index belong to serve and carry over between steps. Where both
 * locks are held, the interpreter lock is taken first and the table's mutex second.
 */
#include "server/py_asr/model_loop.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/py_asr/step_arrays.h"
#include "server/python/py_ref.h"

namespace zorvi::server::py_asr {

namespace {

using batched_asr::empty_entry;

constexpr auto kIdlePause = std::chrono::milliseconds(2);

// A closed output frees the slot instead of raising an error. The entry must be occupied on the
// call and may be empty afterwards, so callers test it again before using it.
void send_or_empty(std::optional<AsrSlot>& entry, asr::OutMsg message) {
  try {
    entry->out_tx.send(std::move(message));
  } catch (const ChannelClosed&) {
    empty_entry(entry);
  }
}

void send_error_and_empty(std::optional<AsrSlot>& entry, const std::string& message) {
  send_or_empty(entry, asr::out::Error{message});
  empty_entry(entry);
}

// Markers of connections whose slot the step emptied are of no use any more.
void forget_gone(const std::vector<std::optional<AsrSlot>>& entries,
                 const std::vector<SlotSnapshot>& snapshot, MarkerHeap& markers) {
  for (std::size_t b = 0; b < snapshot.size(); ++b) {
    // A slot that was free in the snapshot had no connection whose markers could be left over.
    if (snapshot[b].occupied && !unchanged(entries[b], snapshot[b]))
      markers.drop_connection(snapshot[b].conn_id);
  }
}

std::string milliseconds_text(double seconds) {
  char text[32];
  // 0.01234 seconds gives "12.34ms".
  std::snprintf(text, sizeof text, "%.2fms", seconds * 1000.0);
  return text;
}

struct Assembled {
  std::vector<std::int32_t> updates;
  std::vector<SlotSnapshot> snapshot;
};

Assembled assemble_asr_batch(AsrSlotTable& table, StepArrays& arrays, std::vector<WordState>& words,
                             MarkerHeap& markers, std::uint64_t step_idx, std::uint64_t asr_delay) {
  const std::size_t batch = table.batch_size();
  Assembled out{std::vector<std::int32_t>(batch, kUpdateNoData), std::vector<SlotSnapshot>(batch)};
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  for (std::size_t b = 0; b < batch; ++b) {
    // Recorded before the draining loop, so that forget_gone can tell which connections lost their
    // slots during it.
    if (entries[b]) out.snapshot[b] = {true, entries[b]->conn_id};
  }
  for (std::size_t b = 0; b < batch; ++b) {
    Drained drained =
        drain_asr_slot(entries[b], arrays.pcm_row(b), words[b], b, step_idx, asr_delay);
    out.updates[b] = drained.update;
    if (!drained.marker) continue;
    try {
      markers.push(*drained.marker);
    } catch (const Error& e) {
      ZLOG_ERROR(kPyAsrLogTarget, "ending connection",
                 {{"batch_idx", b}, {"err", log::display(e.full())}});
      // Too many markers is one connection's failure: only its slot ends, and the rest of the
      // batch still takes part in the step.
      send_error_and_empty(entries[b], e.what());
    }
  }
  forget_gone(entries, out.snapshot, markers);
  return out;
}

// The step's connections get "Error" and lose their slots; the next step starts afresh.
void end_step_connections(AsrSlotTable& table, const std::vector<SlotSnapshot>& snapshot,
                          std::vector<WordState>& words, MarkerHeap& markers) {
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  for (std::size_t b = 0; b < entries.size(); ++b) {
    // A slot that changed hands since the snapshot belongs to a connection the failed step did not
    // serve, so it gets no error.
    if (b >= snapshot.size() || !unchanged(entries[b], snapshot[b])) continue;
    send_error_and_empty(entries[b], kStepFailedMessage);
    // Word state is kept per batch index, not per connection, so it must not pass to the slot's
    // next holder.
    words[b] = {};
  }
  forget_gone(entries, snapshot, markers);
}

std::vector<SlotSnapshot> current_snapshot(AsrSlotTable& table) {
  std::lock_guard lock(table.mutex());
  std::vector<SlotSnapshot> snapshot(table.batch_size());
  for (std::size_t b = 0; b < snapshot.size(); ++b) {
    if (const auto& entry = table.entries()[b]) snapshot[b] = {true, entry->conn_id};
  }
  return snapshot;
}

void serve(PyAsrLoopParts& parts) {
  AsrSlotTable& table = *parts.slots;
  const std::size_t batch = table.batch_size();
  ZLOG_INFO(kPyAsrLogTarget, "starting-up the py asr model loop");
  std::optional<StepArrays> arrays;
  {
    // The lock is needed only while the arrays are built; the optional lets them live on after
    // this scope releases it.
    python::PyLockScope lock;
    arrays.emplace(batch);
  }
  std::vector<WordState> words(batch);
  MarkerHeap markers;
  std::uint64_t step_idx = 0;

  KernelThreadShare cores(KernelTeam::libtorch);  // the script's operators run on this thread
  for (;;) {
    cores.apply();
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the lambda because dispatch uses both after the interpreter lock is gone.
    StepResults results;
    std::vector<SlotSnapshot> snapshot;
    // One step under the interpreter lock; false when the loop is to pause instead (a failed
    // step, or no slot with data).
    const auto step_under_lock = [&]() -> bool {
      python::PyLockScope lock;
      std::size_t with_data = 0;
      // Checked ahead of assembly, which hands these PCM rows to drain_asr_slot to fill.
      std::string failure = arrays->check_pcm();
      if (failure.empty()) {
        Assembled assembled =
            assemble_asr_batch(table, *arrays, words, markers, step_idx, parts.asr_delay_in_tokens);
        snapshot = std::move(assembled.snapshot);
        // An Error from this block counts as a failed step and the loop goes on. Other exceptions
        // leave serve and end the loop.
        try {
          arrays->step(parts.service.object.get(), assembled.updates);
          failure = arrays->check_outputs();
        } catch (const Error& e) {
          failure = e.full();
        }
      } else {
        // Assembly did not run and left no snapshot, so the connections holding slots now are the
        // ones to be ended.
        snapshot = current_snapshot(table);
      }
      if (!failure.empty()) {
        ZLOG_ERROR(kPyAsrLogTarget, "py asr step failed", {{"err", log::display(failure)}});
        end_step_connections(table, snapshot, words, markers);
        // The next step gets new arrays rather than those of the failed one.
        arrays->rebuild();
        return false;
      }
      for (std::size_t b = 0; b < batch; ++b) {
        const std::uint8_t f = arrays->flag(b);
        with_data += (f == kFlagActive || f == kFlagMarkerReceived) ? 1 : 0;
      }
      // Returning here leaves step_idx unchanged, so marker targets count only steps that had
      // data.
      if (with_data == 0) return false;
      // The mutex was free while the script ran, so a slot may have a new holder by now; the
      // snapshot goes along with each entry for that reason.
      std::lock_guard slots_lock(table.mutex());
      auto& entries = table.entries();
      for (std::size_t b = 0; b < batch; ++b) {
        if (auto word = collect_asr_words(entries[b], snapshot[b], arrays->flag(b),
                                          arrays->token(b), words[b], b)) {
          results.words.push_back(std::move(*word));
        }
        // Added for every index, even without a word, because dispatch finds a slot's heads by
        // position.
        results.heads.push_back(arrays->heads(b));
      }
      // Includes the wait for the interpreter lock, since start is read before it is taken, but
      // not the dispatch.
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      metrics::asr_model_step_duration().observe(elapsed);
      ZLOG_INFO(kPyAsrLogTarget, milliseconds_text(elapsed),
                {{"step_idx", step_idx}, {"with_data", with_data}});
      return true;
    };
    if (!step_under_lock()) {
      cores.idle();
      // Outside the lock: an idle module holding it through its pauses kept the other Python
      // modules of the server from running (waits of most of a second measured).
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    // Runs before the increment, so the "Step" messages and due markers use the index of the step
    // just finished.
    dispatch_asr_results(table, parts.decode, results, step_idx, snapshot, markers);
    ++step_idx;
  }
}

}  // namespace

void dispatch_asr_results(AsrSlotTable& table, const asr::WordDecoder& decode,
                          const StepResults& results, std::uint64_t step_idx,
                          const std::vector<SlotSnapshot>& snapshot, MarkerHeap& markers) {
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  // Asked again before each send, because an earlier send in this same call may have emptied the
  // entry.
  const auto held = [&](std::size_t b) {
    return b < entries.size() && b < snapshot.size() && unchanged(entries[b], snapshot[b]);
  };
  for (const auto& [word, end_word] : results.words) {
    const std::size_t b = word.batch_idx;
    if (!held(b)) continue;
    asr::OutMsg message;
    // A decoding failure skips this word and its end message, but the connection keeps its slot
    // and still gets its "Step".
    try {
      message = asr::word_message(word, decode);
    } catch (...) {
      ZLOG_ERROR(kPyAsrLogTarget, "cannot decode word",
                 {{"batch_idx", b}, {"err", log::display(current_error_full())}});
      continue;
    }
    send_or_empty(entries[b], std::move(message));
    if (held(b)) send_or_empty(entries[b], asr::end_word_message(end_word));
  }
  for (std::size_t b = 0; b < entries.size() && b < results.heads.size(); ++b) {
    if (!held(b)) continue;
    send_or_empty(entries[b],
                  asr::out::Step{step_idx, results.heads[b], entries[b]->pcm_queue.size()});
  }
  // Markers come last because an echo empties the entry: words or "Step" messages sent after it
  // would find no connection.
  for (const PendingMarker& due : markers.take_due(step_idx)) {
    auto& entry = entries[due.batch_idx];
    // A marker can wait through many steps, and its slot may meanwhile have gone to another
    // connection, which must not get the echo.
    if (!entry || entry->conn_id != due.conn_id) continue;
    send_or_empty(entry, asr::out::Marker{due.marker_id});
    // The echo ends the connection's stream: its output closes after the marker.
    if (entry && entry->conn_id == due.conn_id) empty_entry(entry);
  }
  forget_gone(entries, snapshot, markers);
}

void py_asr_model_loop(PyAsrLoopParts parts) {
  try {
    serve(parts);
  } catch (...) {
    // The slots are told and closed before the exception goes on, so clients do not wait on a loop
    // that has ended.
    batched_asr::close_after_loop_end(*parts.slots, current_error_full(), kStepFailedMessage);
    // Released without the lock: queued for the next thread that takes it.
    parts.service = python::PyService{};
    throw;
  }
}

}  // namespace zorvi::server::py_asr
