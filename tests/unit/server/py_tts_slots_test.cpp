// The slots of the Python text-to-speech module and the model loop's pure parts: acquisition,
// the input budget, the gather rules, the voice hand-over and one slot's output.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "server/metrics.h"
#include <nlohmann/json.hpp>

#include "server/py_tts/model_loop.h"
#include "server/py_tts/slots.h"
#include "server/python/py_ref.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"

namespace zorvi::server::py_tts {
namespace {

using Items = std::vector<Chunk>;

// Takes queued chunks without waiting. An open channel with nothing queued and a closed one both
// end the loop, so an empty result does not tell them apart.
Items drain(Receiver<Chunk>& output) {
  Items out;
  for (auto next = output.try_recv(); next.has_value(); next = output.try_recv())
    out.push_back(next.take());
  return out;
}

nlohmann::json message_of(const Chunk& bytes) {
  return nlohmann::json::from_msgpack(bytes);
}

std::string type_of(const Chunk& bytes) {
  return message_of(bytes).at("type");
}

// Takes the table's lock itself, so the tests call it outside their own lock scopes.
void empty_at(PyTtsSlotTable& table, std::size_t i) {
  std::lock_guard lock(table.mutex());
  empty_py_entry(table.entries()[i]);
}

TEST(PyTtsSlots, TakesTheLowestFreeEntryWithIdsFromOne) {
  PyTtsSlotTable table(2);
  std::atomic<std::uint64_t> ids{1};
  // The metrics belong to the whole process, so the test compares changes against a first reading,
  // not absolute values.
  const double open = metrics::py_open_channels().value();
  auto a = acquire_py_slot(table, OutputFormat::Pcm, std::nullopt, ids);
  auto b = acquire_py_slot(table, OutputFormat::Pcm, "alice", ids);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->batch_idx, 0u);
  EXPECT_EQ(b->batch_idx, 1u);
  EXPECT_FALSE(acquire_py_slot(table, OutputFormat::Pcm, std::nullopt, ids));
  EXPECT_EQ(ids.load(), 3u);  // a refusal uses no id
  EXPECT_EQ(count_used_slots(table), 2u);
  EXPECT_EQ(metrics::py_open_channels().value(), open + 2);
  {
    std::lock_guard lock(table.mutex());
    EXPECT_EQ(table.entries()[0]->connection_id, 1u);
    EXPECT_EQ(table.entries()[1]->pending_voice, PyVoice(std::string("alice")));
    table.entries()[0]->ar_steps = 40;
  }
  const auto observed = metrics::py_model_connection_num_steps().sum();
  // Emptying the entry adds its 40 steps to the histogram and takes one from the gauge of open
  // channels.
  empty_at(table, 0);
  EXPECT_EQ(metrics::py_model_connection_num_steps().sum(), observed + 40);
  EXPECT_EQ(metrics::py_open_channels().value(), open + 1);
  auto c = acquire_py_slot(table, OutputFormat::Pcm, std::nullopt, ids);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->batch_idx, 0u);
  EXPECT_FALSE(a->output.try_recv().has_value());  // closed with the release

  {
    std::lock_guard lock(table.mutex());
    table.close("model loop stopped");
  }
  // Frees an entry first: a full table is then no reason for a refusal, and the throw must come
  // from the closing.
  empty_at(table, 0);
  EXPECT_THROW(acquire_py_slot(table, OutputFormat::Pcm, std::nullopt, ids), Error);
}

TEST(PyTtsSlots, ReadyAndHeaderAreQueuedAsTheFormatHasThem) {
  const struct {
    OutputFormat format;
    std::vector<std::string> first;  // "Ready", "OggOpus" messages, or "OggS" for raw pages
  } cases[] = {
      {OutputFormat::Pcm, {}},
      {OutputFormat::PcmMessagePack, {"Ready"}},
      {OutputFormat::OggOpus, {"OggS"}},
      {OutputFormat::OggOpusMessagePack, {"Ready", "OggOpus"}},
  };
  for (const auto& c : cases) {
    PyTtsSlotTable table(1);
    auto slot = acquire_py_slot(table, c.format, std::nullopt);
    ASSERT_TRUE(slot);
    std::vector<std::string> kinds;
    for (const Chunk& chunk : drain(slot->output)) {
      // Tested before decoding because an Ogg page is not a MessagePack message; the size check
      // keeps memcmp within a short chunk.
      const bool raw = chunk.size() >= 4 && std::memcmp(chunk.data(), "OggS", 4) == 0;
      kinds.push_back(raw ? "OggS" : type_of(chunk));
    }
    EXPECT_EQ(kinds, c.first) << output_format_name(c.format);
  }
}

// Traces a budget of 100 bytes: 60 fits, another 60 would make 120 and waits, and after a take the
// queue is empty and 60 fits again. An item of 500 has to wait for an empty queue.
TEST(PyTtsSlots, TheInputBudgetHoldsASenderUntilTheModelLoopTakes) {
  Runtime runtime(1);
  PyTtsSlotTable table(1);
  auto slot = acquire_py_slot(table, OutputFormat::Pcm, std::nullopt, py_connection_ids(), 100);
  ASSERT_TRUE(slot);
  const auto word = [](std::size_t bytes) {
    return PyTtsInput(input::Word{std::string(bytes, 'a'), {}});
  };
  const auto take = [&] {
    std::lock_guard lock(table.mutex());
    return table.entries()[0]->input.try_recv().has_value();
  };
  // False means the send was still waiting after 50 ms. The timed-out item is not queued later:
  // otherwise the next 60 bytes would not fit after a single take.
  const auto sent_within = [&](PyTtsInput item) {
    const auto send = [&](PyTtsInput item) -> asio::awaitable<bool> {
      co_await slot->input.send(std::move(item));
      co_return true;
    };
    return runtime.block_on([&]() -> asio::awaitable<bool> {
      auto sending = send(std::move(item));
      auto done = co_await with_timeout(std::move(sending), std::chrono::milliseconds(50));
      co_return done.has_value();
    }());
  };
  EXPECT_TRUE(sent_within(word(60)));
  EXPECT_FALSE(sent_within(word(60)));  // 120 bytes would pass the budget
  EXPECT_TRUE(take());
  EXPECT_TRUE(sent_within(word(60)));
  EXPECT_FALSE(sent_within(word(500)));  // larger than the budget: waits for an empty queue
  EXPECT_TRUE(take());
  EXPECT_TRUE(sent_within(word(500)));
  slot->input.send_now(word(5000));  // posted text: no budget
  EXPECT_TRUE(take());
  EXPECT_TRUE(take());
}

// The cases fill this by position, so the order of the fields matters; a case that stops early
// keeps the defaults, such as occupied_after = true.
struct GatherCase {
  const char* name;
  std::vector<PyTtsInput> inputs;  // queued before the gathers
  bool started = false;
  bool drop_input = false;   // the stream let its input go
  bool drop_output = false;  // the stream stopped reading
  std::size_t gathers = 1;
  std::vector<PyTtsUpdate> updates;  // of all gathers
  bool occupied_after = true;
};

// A gather takes at most one queued item per stream, so two items need two gathers; a Voice uses
// up a gather without an update and goes out with the word after it.
TEST(PyTtsGather, Rules) {
  const PyVoiceEmbedding embedding{{1.0f, 2.0f}, {2}};
  // An update holds the entry index, the tokens and the voice. Tokens 7, 8 become -1, 7, 8 for a
  // stream not yet started and stay 7, 8 for a started one. Eos sends -2 once started, but before
  // any word it just frees the entry.
  const GatherCase cases[] = {
      {"first word",
       {input::Word{"hi", {7, 8}}},
       false,
       false,
       false,
       1,
       {{0, {-1, 7, 8}, std::string("v")}}},
      {"later word", {input::Word{"hi", {7, 8}}}, true, false, false, 1, {{0, {7, 8}, {}}}},
      {"one item a step",
       {input::Word{"a", {1}}, input::Word{"b", {2}}},
       false,
       false,
       false,
       1,
       {{0, {-1, 1}, std::string("v")}}},
      {"voice goes with the next word",
       {input::Voice{embedding}, input::Word{"a", {1}}},
       true,
       false,
       false,
       2,
       {{0, {1}, embedding}}},
      {"end of a started stream", {input::Eos{}}, true, false, false, 1, {{0, {-2}, {}}}},
      {"end before any word", {input::Eos{}}, false, false, false, 1, {}, false},
      {"nothing queued", {}, false, false, false, 1, {}},
      {"input gone after its items",
       {input::Word{"a", {1}}},
       true,
       true,
       false,
       2,
       {{0, {1}, {}}},
       false},
      {"output closed", {input::Word{"a", {1}}}, true, false, true, 1, {}, false},
  };
  for (const auto& c : cases) {
    PyTtsSlotTable table(2);
    auto slot = acquire_py_slot(table, OutputFormat::Pcm, "v");
    ASSERT_TRUE(slot);
    {
      std::lock_guard lock(table.mutex());
      table.entries()[0]->started = c.started;
      // Left in place, "v" would go out with the next word of the started stream and spoil the
      // expected updates.
      if (c.started) table.entries()[0]->pending_voice = {};
    }
    for (const auto& item : c.inputs) slot->input.send_now(item);
    if (c.drop_input) {
      // The moved sender dies with this block, which is how a stream lets go of its input while
      // the slot itself lives on.
      auto gone = std::move(slot->input);
    }
    // With no reader left, the queued word is given up: the gather frees the entry and makes no
    // update.
    if (c.drop_output) {
      auto gone = std::move(slot->output);
    }
    std::vector<PyTtsUpdate> updates;
    for (std::size_t i = 0; i < c.gathers; ++i) {
      GatheredUpdates gathered = gather_py_updates(table);
      ASSERT_EQ(gathered.snapshot.size(), 2u);
      // True even for the gather that frees the entry: the snapshot shows the entry as that gather
      // found it, and count_used_slots below shows what it left.
      EXPECT_TRUE(gathered.snapshot[0].occupied) << c.name;
      EXPECT_FALSE(gathered.snapshot[1].occupied) << c.name;
      for (auto& u : gathered.updates) updates.push_back(std::move(u));
    }
    EXPECT_EQ(updates, c.updates) << c.name;
    EXPECT_EQ(count_used_slots(table), c.occupied_after ? 1u : 0u) << c.name;
  }
}

// Accepts one to three dimensions whose product is the number of values: 2 * 3 = 6 passes, {4}
// does not. Zero is a valid size, so {0, 5} goes with no values. In the overflowing shape the
// first two factors still fit in 64 bits and the third takes the product past them.
TEST(PyTtsGather, EmbeddingDimensions) {
  using Dims = std::optional<std::vector<std::int64_t>>;
  const std::vector<float> six(6, 0.5f);
  const struct {
    std::vector<float> values;
    std::vector<std::uint64_t> shape;
    Dims dims;
  } cases[] = {
      {six, {6}, std::vector<std::int64_t>{6}},
      {six, {2, 3}, std::vector<std::int64_t>{2, 3}},
      {six, {1, 2, 3}, std::vector<std::int64_t>{1, 2, 3}},
      {six, {1, 2, 3, 1}, std::nullopt},  // four dimensions
      {six, {}, std::nullopt},
      {six, {4}, std::nullopt},                                             // wrong product
      {six, {0xFFFFFFFFull, 0xFFFFFFFFull, 0x100000001ull}, std::nullopt},  // overflows
      {{}, {0, 5}, std::vector<std::int64_t>{0, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedding_dims(PyVoiceEmbedding{c.values, c.shape}), c.dims) << c.shape.size();
  }
}

TEST(PyTtsGather, VoicesAsTheScriptSeesThem) {
  python::PyLockScope lock;
  const auto text = [](const PyVoice& voice) {
    python::PyRef object = py_voice(voice);
    python::PyRef shown = python::PyRef::steal(PyObject_Repr(object.get()));
    return std::string(PyUnicode_AsUTF8(shown.get()));
  };
  EXPECT_EQ(text(PyVoice{}), "None");
  EXPECT_EQ(text(PyVoice(std::string("alice"))), "'alice'");
  EXPECT_EQ(text(PyVoice(PyVoiceEmbedding{{1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}})),
            "array([[1., 2.],\n       [3., 4.]], dtype=float32)");
  // Two values cannot fill three places, and the script gets None instead of an exception.
  EXPECT_EQ(text(PyVoice(PyVoiceEmbedding{{1.0f, 2.0f}, {3}})), "None");
}

TEST(PyTtsEmit, TheFlagSequenceGivesAudioAndWordTimes) {
  PyTtsSlotTable table(1);
  auto slot = acquire_py_slot(table, OutputFormat::PcmMessagePack, std::nullopt);
  ASSERT_TRUE(slot);
  slot->input.send_now(input::Word{"one", {1}});
  slot->input.send_now(input::Word{"two", {2}});
  std::vector<SlotSnapshot> snapshot;
  // Each gather takes one word, so two are needed before the flags can finish both; the later
  // snapshot is the one the steps run with.
  for (int i = 0; i < 2; ++i) snapshot = gather_py_updates(table).snapshot;
  const std::vector<float> row(kFrameSamples, 0.25f);
  const std::uint8_t flags[] = {AR_STEP | WORD_FINISHED,
                                AR_STEP | HAS_PCM,
                                AR_STEP | HAS_PCM,
                                AR_STEP | HAS_PCM,
                                AR_STEP | HAS_PCM,
                                AR_STEP | WORD_FINISHED | HAS_PCM,
                                IS_EOS};
  {
    std::lock_guard lock(table.mutex());
    for (const std::uint8_t f : flags)
      emit_slot_output(table.entries()[0], 0, snapshot, f, row.data());
    EXPECT_FALSE(table.entries()[0]);
  }
  std::vector<std::string> kinds;
  std::vector<std::pair<double, double>> times;
  for (const Chunk& chunk : drain(slot->output)) {
    kinds.push_back(type_of(chunk));
    if (kinds.back() != "Text") continue;
    const nlohmann::json text = message_of(chunk);
    times.emplace_back(text.at("start_s"), text.at("stop_s"));
  }
  // A word's Text waits for the word after it to finish or the stream to end: "one" is sent at the
  // sixth step, before that step's Audio, and "two" at IS_EOS.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Ready", "Audio", "Audio", "Audio", "Audio", "Text",
                                             "Audio", "Text"}));
  // Each AR_STEP counts 0.08 s. The first word finishes at step 1 (0.08) and stops when the second
  // finishes at step 6 (0.48); IS_EOS adds no step, so the second starts and stops at 0.48.
  EXPECT_EQ(times, (std::vector<std::pair<double, double>>{{0.08, 0.48}, {0.48, 0.48}}));
}

TEST(PyTtsEmit, OutputGoesOnlyToTheSnapshotsStartedOccupant) {
  PyTtsSlotTable table(1);
  auto first = acquire_py_slot(table, OutputFormat::Pcm, std::nullopt);
  first->input.send_now(input::Word{"a", {1}});
  // The snapshot records the first occupant; the entry is then emptied and, being the table's one
  // entry, goes to the second.
  const std::vector<SlotSnapshot> snapshot = gather_py_updates(table).snapshot;
  empty_at(table, 0);
  auto second = acquire_py_slot(table, OutputFormat::Pcm, std::nullopt);
  {
    std::lock_guard lock(table.mutex());
    // Marked started so that the different occupant is the one reason left to hold back the
    // output.
    table.entries()[0]->started = true;
  }
  const std::vector<float> row(kFrameSamples, 0.5f);
  std::lock_guard lock(table.mutex());
  emit_slot_output(table.entries()[0], 0, snapshot, AR_STEP | HAS_PCM | IS_EOS, row.data());
  EXPECT_TRUE(table.entries()[0]);  // another occupant than the step ran for
  EXPECT_EQ(table.entries()[0]->ar_steps, 0u);
  EXPECT_TRUE(drain(second->output).empty());
}

}  // namespace
}  // namespace zorvi::server::py_tts
