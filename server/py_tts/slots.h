// The batch slots of a Python text-to-speech module. Each client stream (a WebSocket session or
// a posted request) holds one slot for its whole life; its index is the stream's row in every
// array of the script's step. Streams reach the model loop only through the slot's channels,
// and only the model loop empties a slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/protocol/output_format.h"
#include "server/runtime/asio.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/channel.h"
#include "server/runtime/sync.h"
#include "server/tts/output_encoder.h"
#include "server/tts/stream_socket_loops.h"

namespace zorvi::server::py_tts {

inline constexpr const char* kPyTtsLogTarget = "zorvi_server::py_module";

// What a WebSocket stream may have queued for the model loop, in bytes of words and voices.
// Past it the receive loop waits for the model loop to take items; the model loop takes one a
// step, so without it a client could hold any amount of memory.
inline constexpr std::size_t kInputBudgetBytes = 1024 * 1024;

struct PyVoiceEmbedding {
  std::vector<float> embeddings;
  std::vector<std::uint64_t> shape;  // as the client sent it, not checked against the values

  bool operator==(const PyVoiceEmbedding&) const = default;
};

// The voice handed to the script with a slot's next word: none, a name, or an embedding.
using PyVoice = std::variant<std::monostate, std::string, PyVoiceEmbedding>;

namespace input {
struct Word {
  std::string text;
  std::vector<std::uint32_t> tokens;  // the stream's first word starts with the bos token
};
using Voice = PyVoiceEmbedding;
struct Eos {};
}  // namespace input

using PyTtsInput = std::variant<input::Word, input::Voice, input::Eos>;

// The bytes an item counts against the input budget.
std::size_t input_bytes(const PyTtsInput& item);

// An item with its share of the budget, given back when the model loop drops it.
struct QueuedInput {
  PyTtsInput item;
  SemaphorePermit permit;
};

// The stream's end of a slot's input channel. Copies share the budget.
class PyTtsInputSender {
 public:
  PyTtsInputSender(BlockingSender<QueuedInput> tx, std::shared_ptr<AsyncSemaphore> budget,
                   std::size_t budget_bytes)
      : tx_(std::move(tx)), budget_(std::move(budget)), budget_bytes_(budget_bytes) {}

  // Waits while the queued items hold the budget; an item larger than the whole budget waits
  // for an empty queue. Throws ChannelClosed ("sending on a closed channel") once the slot has
  // been emptied.
  asio::awaitable<void> send(PyTtsInput item);
  // Without the budget, for a posted text, whose body limit bounds it.
  void send_now(PyTtsInput item) { tx_.send(QueuedInput{std::move(item), {}}); }

 private:
  BlockingSender<QueuedInput> tx_;
  std::shared_ptr<AsyncSemaphore> budget_;
  std::size_t budget_bytes_;
};

using Chunk = std::vector<std::uint8_t>;

struct PyTtsSlot {
  BlockingReceiver<QueuedInput> input;
  OutputEncoder encoder;
  std::deque<std::string> pending_words;  // handed to the script, not yet timed
  PyVoice pending_voice;                  // goes to the script with the next word
  UnboundedSender<Chunk> output;
  std::uint64_t connection_id = 0;
  std::uint64_t ar_steps = 0;        // the clock of the word times
  std::uint64_t last_word_step = 0;  // 0: no word has started yet
  bool started = false;              // the first word has reached the script
  // Set before the output closes when the stream ends because the model failed.
  std::shared_ptr<TtsModelOutcome> outcome;
};

// One mutex over exactly `batch_size` entries; entry i is batch row i.
class PyTtsSlotTable {
 public:
  explicit PyTtsSlotTable(std::size_t batch_size) : entries_(batch_size) {}
  ~PyTtsSlotTable();
  PyTtsSlotTable(const PyTtsSlotTable&) = delete;
  PyTtsSlotTable& operator=(const PyTtsSlotTable&) = delete;

  std::size_t batch_size() const { return entries_.size(); }

  // Once the model loop has ended nothing serves the slots: every later acquisition fails with
  // `reason`. The caller holds the lock.
  void close(std::string reason) { closed_reason_ = std::move(reason); }
  const std::optional<std::string>& closed_reason() const { return closed_reason_; }

  std::mutex& mutex() { return mutex_; }
  std::vector<std::optional<PyTtsSlot>>& entries() { return entries_; }

 private:
  std::mutex mutex_;
  std::vector<std::optional<PyTtsSlot>> entries_;
  std::optional<std::string> closed_reason_;
};

// What a stream keeps of its slot.
struct AcquiredPySlot {
  PyTtsInputSender input;
  std::size_t batch_idx = 0;
  Receiver<Chunk> output;
  std::shared_ptr<const TtsModelOutcome> outcome;
};

// Connection ids shared by every Python text-to-speech module of the process, from 1.
std::atomic<std::uint64_t>& py_connection_ids();

// Takes the lowest empty entry with "Ready" and the stream header (as `format` has them)
// already queued on its output, or nothing when every entry is taken. An encoder that cannot be
// made, or a table closed because its model loop has ended, is thrown; then the table, the
// counter and the metrics are as they were.
std::optional<AcquiredPySlot> acquire_py_slot(PyTtsSlotTable& table, OutputFormat format,
                                              std::optional<std::string> voice,
                                              std::atomic<std::uint64_t>& ids = py_connection_ids(),
                                              std::size_t budget_bytes = kInputBudgetBytes);

// Observes the slot's AR steps, counts it out of the open channels, then drops its input, its
// output (the stream sees the end once the queued chunks are read), its encoder, voice and
// words. The caller holds the table's lock.
void release_py_slot(PyTtsSlot slot);
// Empties `entry` through release_py_slot; an empty entry stays as it is.
void empty_py_entry(std::optional<PyTtsSlot>& entry);

std::size_t count_used_slots(PyTtsSlotTable& table);

}  // namespace zorvi::server::py_tts
