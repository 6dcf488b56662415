/*
 * Checks how recognizer events become client messages and how incoming audio is cut into pieces.
 * Events carry token ids and per-head values for a whole batch; the conversion decodes the ids
 * through a supplied function and picks out the values of one batch item.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/asr_common/audio_pieces.h"
#include "server/asr_common/event_messages.h"

namespace zorvi::server::asr {
namespace {

// Maps 0 to "a", 1 to "b" and so on, wrapping after 26, which makes expected texts easy to read.
// Ids from 100 up throw, to stand for a decoder failure.
std::string fake_decode(const std::vector<std::uint32_t>& ids) {
  std::string text;
  for (const auto id : ids) {
    if (id >= 100) throw std::runtime_error("bad id " + std::to_string(id));
    text += static_cast<char>('a' + id % 26);
  }
  return text;
}

TEST(AsrEventMessages, StreamMessagesFollowEventOrder) {
  const std::vector<AsrEvent> events = {
      AsrStep{4, {{0.25f, 0.5f}, {0.75f, 1.0f}}},
      AsrWord{{0, 1, 2}, 0.32, 0},
      AsrEndWord{0.64, 0},
      AsrStep{5, {}},
  };
  const auto messages = stream_messages(events, fake_decode);
  ASSERT_EQ(messages.size(), 4u);
  const auto& step = std::get<out::Step>(messages[0]);
  EXPECT_EQ(step.step_idx, 4u);
  EXPECT_EQ(step.prs, (std::vector<float>{0.25f, 0.75f}));  // item 0 of each head
  EXPECT_EQ(step.buffered_pcm, 0u);
  const auto& word = std::get<out::Word>(messages[1]);
  EXPECT_EQ(word.text, "abc");
  EXPECT_EQ(word.start_time, 0.32);
  EXPECT_EQ(std::get<out::EndWord>(messages[2]).stop_time, 0.64);
  // A step without heads still yields a message, with an empty list, so the client sees each step.
  EXPECT_TRUE(std::get<out::Step>(messages[3]).prs.empty());
}

TEST(AsrEventMessages, ItemPrsPicksOneSlotPerHead) {
  const std::vector<std::vector<float>> prs = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}};
  // Item 3 lies past the three values of each head and reads as 0.0, so the result keeps one entry
  // per head.
  const std::tuple<std::size_t, std::vector<float>> cases[] = {
      {0, {0.1f, 0.4f}}, {2, {0.3f, 0.6f}}, {3, {0.0f, 0.0f}}};
  for (const auto& [item, expected] : cases) EXPECT_EQ(item_prs(prs, item), expected) << item;
  const auto step = std::get<out::Step>(step_message(AsrStep{9, prs}, 1, 3080));
  EXPECT_EQ(step.prs, (std::vector<float>{0.2f, 0.5f}));
  EXPECT_EQ(step.buffered_pcm, 3080u);
}

TEST(AsrEventMessages, DecodingFailureIsThrown) {
  // Id 1 decodes and 200 does not: the error reaches the caller instead of a message with half a
  // word.
  EXPECT_THROW(stream_messages({AsrWord{{1, 200}, 0.0, 0}}, fake_decode), std::runtime_error);
}

TEST(AsrAudioPieces, SplitsIntoOneSecondPiecesInOrder) {
  const std::tuple<std::size_t, std::vector<std::size_t>> cases[] = {{0, {}},
                                                                     {1, {1}},
                                                                     {24000, {24000}},
                                                                     {24001, {24000, 1}},
                                                                     {72000, {24000, 24000, 24000}},
                                                                     {50000, {24000, 24000, 2000}}};
  for (const auto& [n, sizes] : cases) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i);
    const auto pieces = split_audio(std::move(samples));
    ASSERT_EQ(pieces.size(), sizes.size()) << n;
    // The counter runs on across pieces, so a lost, repeated or reordered sample breaks the match.
    // Values up to 72000 are exact in float.
    float next = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      ASSERT_EQ(pieces[p].size(), sizes[p]) << n;
      for (const float s : pieces[p]) ASSERT_EQ(s, next++) << n;
    }
  }
}

}  // namespace
}  // namespace zorvi::server::asr
