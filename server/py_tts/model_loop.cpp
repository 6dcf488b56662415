/*
 * Drives a batched text-to-speech script over a table of slots, stepping it as long as a slot is
 * occupied. Each turn gathers input under the table's lock, runs the script under the interpreter
 * lock, and emits under the table's lock again. The table is unlocked during the step, so a slot
 * can change hands meanwhile; the connection ids in the gather's snapshot tell whether a result
 * row still belongs to the occupant. A failed step ends the started streams of that snapshot, and
 * the loop goes on.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/py_tts/model_loop.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/logging/log.h"
#include "server/metrics.h"
#include "server/python/numpy_arrays.h"
#include "server/python/py_error.h"

namespace zorvi::server::py_tts {

namespace {

constexpr std::int32_t kFirstWordMark = -1;
constexpr std::int32_t kEndOfText = -2;
constexpr const char* kStepFailedMessage = "model step failed";
constexpr const char* kLoopStoppedReason = "model loop stopped";

// An occupied entry is not enough: the slot may have been emptied and given to another connection
// during the step, and the id comparison keeps the old occupant's output from the new one.
bool still_held(const std::optional<PyTtsSlot>& entry, const std::vector<SlotSnapshot>& snapshot,
                std::size_t batch_idx) {
  return entry && batch_idx < snapshot.size() && snapshot[batch_idx].occupied &&
         entry->connection_id == snapshot[batch_idx].conn_id;
}

// Output whose reader has gone is dropped: the next gather empties the slot.
void send_chunk(PyTtsSlot& slot, Chunk bytes) {
  try {
    slot.output.send(std::move(bytes));
  } catch (const ChannelClosed&) {
  }
}

python::PyRef py_int(long long value) {
  python::PyRef object = python::PyRef::steal(PyLong_FromLongLong(value));
  if (!object) python::throw_python_error();
  return object;
}

// PyList_Append and PyTuple_Pack take references of their own, so each PyRef here can release its
// own at the end of its scope, also when a throw leaves the list half built.
python::PyRef py_updates(const std::vector<PyTtsUpdate>& updates) {
  python::PyRef list = python::PyRef::steal(PyList_New(0));
  if (!list) python::throw_python_error();
  for (const auto& update : updates) {
    python::PyRef tokens = python::PyRef::steal(PyList_New(0));
    if (!tokens) python::throw_python_error();
    for (const std::int32_t token : update.tokens) {
      python::PyRef value = py_int(token);
      if (PyList_Append(tokens.get(), value.get()) != 0) python::throw_python_error();
    }
    python::PyRef index = py_int(static_cast<long long>(update.batch_idx));
    python::PyRef voice = py_voice(update.voice);
    python::PyRef tuple =
        python::PyRef::steal(PyTuple_Pack(3, index.get(), tokens.get(), voice.get()));
    if (!tuple) python::throw_python_error();
    if (PyList_Append(list.get(), tuple.get()) != 0) python::throw_python_error();
  }
  return list;
}

// Copies the array out, or throws `not_contiguous` when it is no longer contiguous.
template <class T>
void copy_checked(PyObject* array, T* out, std::size_t count, const char* not_contiguous) {
  // The downcast stays outside the try, so whatever it throws keeps its own message; an Error from
  // the copy is replaced by the caller's text.
  auto returned = python::ReturnedArray::downcast<T>(array);
  try {
    returned.copy_into(out, count);
  } catch (const Error&) {
    throw Error(not_contiguous);
  }
}

// With a snapshot, this spares occupants that arrived during the step and those that have not had
// a first word taken. A null snapshot means every occupied entry.
void fail_open_streams(PyTtsSlotTable& table, const std::vector<SlotSnapshot>* snapshot) {
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  for (std::size_t b = 0; b < entries.size(); ++b) {
    if (snapshot && !(still_held(entries[b], *snapshot, b) && entries[b]->started)) continue;
    fail_py_entry(entries[b]);
  }
}

}  // namespace

bool GatheredUpdates::any_occupied() const {
  for (const auto& s : snapshot) {
    if (s.occupied) return true;
  }
  return false;
}

GatheredUpdates gather_py_updates(PyTtsSlotTable& table) {
  GatheredUpdates gathered;
  std::lock_guard lock(table.mutex());
  auto& entries = table.entries();
  gathered.snapshot.resize(entries.size());
  for (std::size_t b = 0; b < entries.size(); ++b) {
    auto& entry = entries[b];
    if (!entry) continue;
    // Recorded before the checks below, so a slot emptied in this pass still counts as occupied
    // and the step runs once more.
    gathered.snapshot[b] = SlotSnapshot{true, entry->connection_id};
    if (entry->output.is_closed()) {
      empty_py_entry(entry);
      continue;
    }
    auto next = entry->input.try_recv();
    if (next.is_disconnected()) {
      empty_py_entry(entry);
      continue;
    }
    if (!next.has_value()) continue;
    PyTtsInput item = std::move(next.value().item);
    if (auto* word = std::get_if<input::Word>(&item)) {
      PyTtsUpdate update{b, {}, {}};
      update.tokens.reserve(word->tokens.size() + 1);
      // The mark tells the script that a new occupant begins in this row. A first word with tokens
      // 5 and 9 arrives as [-1, 5, 9], the next word without the mark.
      if (!entry->started) update.tokens.push_back(kFirstWordMark);
      for (const std::uint32_t token : word->tokens)
        update.tokens.push_back(static_cast<std::int32_t>(token));
      // Words wait here in input order until the script reports them through WORD_FINISHED, when
      // flush_word takes them from the front.
      entry->pending_words.push_back(std::move(word->text));
      entry->started = true;
      // Taking the voice out sends it with one word only. A voice item makes no update itself, and
      // a second one before the next word replaces the first.
      update.voice = std::exchange(entry->pending_voice, PyVoice{});
      gathered.updates.push_back(std::move(update));
    } else if (auto* voice = std::get_if<input::Voice>(&item)) {
      entry->pending_voice = std::move(*voice);
    } else if (entry->started) {
      gathered.updates.push_back(PyTtsUpdate{b, {kEndOfText}, {}});
    } else {
      empty_py_entry(entry);
    }
  }
  return gathered;
}

std::optional<std::vector<std::int64_t>> embedding_dims(const PyVoiceEmbedding& voice) {
  if (voice.shape.empty() || voice.shape.size() > 3) return std::nullopt;
  std::uint64_t product = 1;
  for (const std::uint64_t d : voice.shape) {
    // Dividing first detects a product that would overflow before it is computed. A zero dimension
    // skips the division and makes the product 0, which matches only an embedding without values.
    if (d != 0 && product > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
    product *= d;
  }
  // Shape [2, 3] passes with 6 values and is refused with 5.
  if (product != voice.embeddings.size()) return std::nullopt;
  std::vector<std::int64_t> dims;
  for (const std::uint64_t d : voice.shape) dims.push_back(static_cast<std::int64_t>(d));
  return dims;
}

python::PyRef py_voice(const PyVoice& voice) {
  if (const auto* name = std::get_if<std::string>(&voice)) {
    python::PyRef text = python::PyRef::steal(
        PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), "replace"));
    if (!text) python::throw_python_error();
    return text;
  }
  if (const auto* embedding = std::get_if<PyVoiceEmbedding>(&voice)) {
    if (auto dims = embedding_dims(*embedding)) {
      return python::numpy_own(embedding->embeddings, std::move(*dims));
    }
  }
  // An embedding whose shape does not fit ends up here too. Throwing instead would fail the step
  // for the whole batch.
  return python::PyRef::borrow(Py_None);
}

StepArrays::StepArrays(std::size_t batch_size) {
  const auto rows = static_cast<std::int64_t>(batch_size);
  pcm_out = python::numpy_own(std::vector<float>(batch_size * kFrameSamples, 0.0f),
                              {rows, static_cast<std::int64_t>(kFrameSamples)});
  flags_out = python::numpy_own(std::vector<std::uint8_t>(batch_size, 0), {rows});
  code_out = python::numpy_own(std::vector<std::int32_t>(batch_size * kCodeColumns, 0),
                               {rows, static_cast<std::int64_t>(kCodeColumns)});
}

// The same arrays serve step after step and are not cleared here, so a flag from an earlier step
// stays set until the script overwrites it.
void run_py_step(PyObject* service, const std::vector<PyTtsUpdate>& updates, StepArrays& arrays,
                 StepResult& result) {
  python::PyRef list = py_updates(updates);
  python::PyRef returned = python::PyRef::steal(
      PyObject_CallMethod(service, "step", "OOOO", list.get(), arrays.pcm_out.get(),
                          arrays.flags_out.get(), arrays.code_out.get()));
  if (!returned) python::throw_script_error();
  copy_checked(arrays.pcm_out.get(), result.pcm.data(), result.pcm.size(), "pcm is not contiguous");
  copy_checked(arrays.flags_out.get(), result.flags.data(), result.flags.size(),
               "mask is not contiguous");
  std::vector<std::int32_t> codes(result.flags.size() * kCodeColumns);
  copy_checked(arrays.code_out.get(), codes.data(), codes.size(), "tokens is not contiguous");
}

void flush_word(PyTtsSlot& slot) {
  if (slot.pending_words.empty()) return;
  std::string text = std::move(slot.pending_words.front());
  // The word leaves the queue before it is encoded, so an encoding error costs this word and does
  // not hold up the ones behind it.
  slot.pending_words.pop_front();
  std::optional<Chunk> bytes;
  try {
    bytes = slot.encoder.encode_word(std::move(text),
                                     static_cast<double>(slot.last_word_step) / kStepsPerSecond,
                                     static_cast<double>(slot.ar_steps) / kStepsPerSecond);
  } catch (...) {
    ZLOG_ERROR(kPyTtsLogTarget, "encoder word error",
               {{"err", log::display(current_error_full())}});
    return;
  }
  if (bytes) send_chunk(slot, std::move(*bytes));
}

void emit_slot_output(std::optional<PyTtsSlot>& entry, std::size_t batch_idx,
                      const std::vector<SlotSnapshot>& snapshot, std::uint8_t flags,
                      const float* pcm_row) {
  if (!still_held(entry, snapshot, batch_idx) || !entry->started) return;
  PyTtsSlot& slot = *entry;
  // Counted before the word times are taken, so these include the current step.
  if (flags & AR_STEP) ++slot.ar_steps;
  if (flags & MISSING_WORDS) {
    metrics::py_missing_words_steps().inc();
  } else {
    metrics::py_could_have_run_steps().inc();
  }
  if (flags & WORD_FINISHED) {
    // The first report only marks where the first word starts; each later one closes the word
    // before it. With reports at AR steps 10 and 15, the second sends the first word as 0.8 to 1.2
    // seconds.
    if (slot.last_word_step != 0) flush_word(slot);
    slot.last_word_step = slot.ar_steps;
  }
  // Audio goes out after the word's text and before the end-of-stream check, so a last frame that
  // comes with IS_EOS is still sent.
  if (flags & HAS_PCM) {
    try {
      send_chunk(slot,
                 slot.encoder.encode_pcm(std::vector<float>(pcm_row, pcm_row + kFrameSamples)));
    } catch (...) {
      ZLOG_ERROR(kPyTtsLogTarget, "encoder error",
                 {{"err", log::display(current_error_full())}, {"batch_idx", batch_idx}});
    }
  }
  if (flags & IS_EOS) {
    // The last word has no following report to close it, so the end of the stream does. Emptying
    // the entry must stay last, because slot refers into it.
    flush_word(slot);
    ZLOG_INFO(kPyTtsLogTarget, "tts finished", {{"batch_idx", batch_idx}});
    empty_py_entry(entry);
  }
}

void fail_py_entry(std::optional<PyTtsSlot>& entry) {
  if (!entry) return;
  try {
    if (auto bytes = entry->encoder.encode_msg(tts::out::Error{kStepFailedMessage})) {
      send_chunk(*entry, std::move(*bytes));
    }
  } catch (...) {
    ZLOG_ERROR(kPyTtsLogTarget, "encoder error", {{"err", log::display(current_error_full())}});
  }
  // Set before the slot is emptied: pcm_to_i16_task looks at the outcome once the output ends and
  // must find the failure there.
  entry->outcome->set_failed();
  empty_py_entry(entry);
}

namespace {

void serve_slots(PyTtsSlotTable& table, const std::shared_ptr<PyTtsSlotTable>& held,
                 python::PyService& service) {
  const std::size_t batch_size = table.batch_size();
  std::optional<StepArrays> arrays;
  {
    python::PyLockScope lock;
    arrays.emplace(batch_size);
  }
  StepResult result{std::vector<std::uint8_t>(batch_size, 0),
                    std::vector<float>(batch_size * kFrameSamples, 0.0f)};
  KernelThreadShare cores(KernelTeam::libtorch);  // the script's operators run on this thread
  for (;;) {
    GatheredUpdates gathered = gather_py_updates(table);
    // Without occupants the loop gives up its share of the cores and polls every 2 ms. The exit
    // test sits in this branch, so streams still open are served before the loop ends.
    if (!gathered.any_occupied()) {
      cores.idle();
      // A count of 1 means that the loop's own pointer is the last one. PyTtsModule::create holds
      // another until the module has it, so the loop cannot stop during start-up.
      if (held.use_count() == 1) return;  // the module is gone
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    cores.apply();
    const auto start = std::chrono::steady_clock::now();
    try {
      python::PyLockScope lock;
      run_py_step(service.object.get(), gathered.updates, *arrays, result);
    } catch (...) {
      ZLOG_ERROR(kPyTtsLogTarget, "py step failed", {{"err", log::display(current_error_full())}});
      // Unwinding has already released the interpreter lock, so it is not held while this waits
      // for the table's lock.
      fail_open_streams(table, &gathered.snapshot);
      python::PyLockScope lock;
      // The failed step may have left the old arrays in any state, so they are replaced under the
      // interpreter lock.
      arrays.emplace(batch_size);
      continue;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Duration and active steps are recorded when at least one row advanced; a step in which every
    // row waited for input adds to the total alone.
    bool any_ar_step = false;
    for (const std::uint8_t f : result.flags) any_ar_step = any_ar_step || (f & AR_STEP);
    if (any_ar_step) {
      metrics::py_model_step_duration().observe(elapsed.count());
      metrics::py_active_steps().inc();
    }
    metrics::py_total_steps().inc();

    // Held to the end of the iteration and released before the next gather takes it again.
    std::lock_guard lock(table.mutex());
    emit_step_output(table.entries(), gathered.snapshot, result);
  }
}

}  // namespace

void py_tts_model_loop(std::shared_ptr<PyTtsSlotTable> slots, python::PyService service) {
  ZLOG_INFO(kPyTtsLogTarget, "starting-up the py model loop");
  try {
    serve_slots(*slots, slots, service);
  } catch (...) {
    {
      std::lock_guard lock(slots->mutex());
      // Closed before the open streams are failed, so that no new stream slips in behind that
      // pass. The inner block releases the lock, which fail_open_streams takes itself.
      slots->close(kLoopStoppedReason);
    }
    fail_open_streams(*slots, nullptr);
    service = python::PyService{};
    throw;
  }
  service = python::PyService{};
}

}  // namespace zorvi::server::py_tts
