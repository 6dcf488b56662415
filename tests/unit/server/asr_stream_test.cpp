/*
 * Drives one ASR stream message by message, with a fake codec and a fake language model whose
 * tokens follow a fixed script. Audio is cut into model steps, the scripted tokens turn into words
 * and end times, and markers wait in a queue until enough steps have been taken and a further
 * chunk arrives. The replies of each call are compared as short strings, so a case can spell out
 * exactly when a marker comes back. Streams keep state between calls, so the order of messages
 * within a case matters.
 */
#include <gtest/gtest.h>

#include <variant>

#include "base/error.h"
#include "server/asr/stream.h"
#include "tests/unit/model/asr_fake_codec.h"
#include "tests/unit/model/lm_fake_model.h"

namespace zorvi::server::asr {
namespace {

using testing::kFrame;  // samples per step of the fake codec

// Every fifth step's token ends a word (with a time); the others are word pieces.
uint32_t scripted_token(size_t call) {
  // Calls 0 to 4 give 10, 11, 12, 10 and then the end of a word; call 5 goes on with 12, since 5 %
  // 3 is 2.
  return call % 5 == 4 ? kAsrEndOfWordToken : 10 + call % 3;
}

// Builds a stream for a batch of one. With extra_heads at 0 the replies hold no step messages,
// which keeps the marker cases short.
std::unique_ptr<AsrStream> make_stream(uint64_t delay, size_t extra_heads = 0) {
  testing::FakeLm::Script script;
  script.extra_heads = extra_heads;
  script.logits = [](size_t call, int64_t) {
    std::vector<float> logits(50, 0.0f);
    // The scripted token has the only nonzero logit, so it is the clear maximum on every call.
    logits[scripted_token(call)] = 1.0f;
    return logits;
  };
  auto state = std::make_unique<AsrState>(1, delay, 0.0, std::make_unique<testing::FakeCodec>(3),
                                          std::make_unique<testing::FakeLm>(script));
  return std::make_unique<AsrStream>(
      std::move(state),
      [](const std::vector<uint32_t>& ids) {
        // Stands in for the tokenizer: ids 10 and 11 become "10.11.", so a word's text shows which
        // tokens went into it.
        std::string text;
        for (auto id : ids) text += std::to_string(id) + ".";
        return text;
      },
      nullptr);
}

InMsg audio(size_t samples) {
  return in::Audio{std::vector<float>(samples, 0.0f)};
}
InMsg marker(int64_t id) {
  return in::Marker{id};
}

// "W" word, "E" end of word, "S" step, "M<id>" marker.
std::string kinds(const std::vector<OutMsg>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += " ";
    if (std::holds_alternative<out::Word>(m))
      out += "W";
    else if (std::holds_alternative<out::EndWord>(m))
      out += "E";
    else if (std::holds_alternative<out::Step>(m))
      out += "S";
    else if (const auto* mk = std::get_if<out::Marker>(&m))
      out += "M" + std::to_string(mk->id);
    else
      out += "?";
  }
  return out;
}

TEST(AsrStream, MarkerEchoRule) {
  struct Case {
    const char* name;
    uint64_t delay;
    std::vector<InMsg> messages;
    std::vector<std::string> replies;  // kinds() of each reply
  };
  // In the third case the first two frames take steps 1 and 2, and both markers then wait. The
  // next three frames reach step 5, which ends a word, so the reply is the word, its end and then
  // both markers.
  const Case cases[] = {
      {"before any audio: due once the steps reach the delay",
       2,
       {marker(1), audio(kFrame), audio(kFrame)},
       {"", "", "M1"}},
      {"delay 0 still waits for the next chunk, even one with no step",
       0,
       {marker(1), audio(kFrame / 2)},
       {"", "M1"}},
      {"several due at once, in order, after the chunk's words",
       0,
       {audio(kFrame * 2), marker(7), marker(-3), audio(kFrame * 3)},
       {"", "", "", "W E M7 M-3"}},
      {"after the last audio: never echoed", 0, {audio(kFrame), marker(4)}, {"", ""}},
      {"Init changes nothing", 1, {marker(2), in::Init{}, audio(kFrame)}, {"", "", "M2"}},
      {"an Ogg piece that completes no samples echoes nothing",
       0,
       {marker(5), in::OggOpus{{}}, audio(1)},
       {"", "", "M5"}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh stream, as step counts and waiting markers carry over between
    // messages.
    auto stream = make_stream(c.delay);
    ASSERT_EQ(c.messages.size(), c.replies.size()) << c.name;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(kinds(stream->handle(c.messages[i])), c.replies[i]) << c.name << ", message " << i;
    }
  }
}

TEST(AsrStream, TheMarkerPastTheBoundEndsTheConnection) {
  auto stream = make_stream(0);
  // Without audio no marker falls due, so the queue fills exactly to its bound.
  for (size_t i = 0; i < kMaxPendingMarkers; ++i) stream->handle(marker(static_cast<int64_t>(i)));
  EXPECT_THROW(stream->handle(marker(-1)), Error);
  // The ones already waiting are still echoed, in order, after the next chunk.
  const auto replies = stream->handle(audio(1));
  ASSERT_EQ(replies.size(), kMaxPendingMarkers);
  EXPECT_EQ(std::get<out::Marker>(replies.front()).id, 0);
  EXPECT_EQ(std::get<out::Marker>(replies.back()).id, static_cast<int64_t>(kMaxPendingMarkers - 1));
}

TEST(AsrStream, WordsAndStepsFollowTheModel) {
  auto stream = make_stream(0, 2);
  // The first four tokens are word pieces and the fifth ends the word, so five frames give five
  // step messages followed by one word. It stops at step 5, and at 12.5 steps per second that is
  // 0.4 seconds.
  const auto replies = stream->handle(audio(kFrame * 5));
  EXPECT_EQ(kinds(replies), "S S S S S W E");
  const auto& step = std::get<out::Step>(replies[0]);
  EXPECT_EQ(step.step_idx, 1u);
  EXPECT_EQ(step.prs.size(), 2u);
  EXPECT_EQ(step.buffered_pcm, 0u);
  const auto& word = std::get<out::Word>(replies[5]);
  EXPECT_EQ(word.text, "10.11.12.10.");
  EXPECT_EQ(word.start_time, 0.0);
  EXPECT_EQ(std::get<out::EndWord>(replies[6]).stop_time, 5 / 12.5);
  EXPECT_EQ(stream->step_count(), 5u);
}

// A message larger than one second goes to the model in one-second pieces; the client cannot
// tell: the replies equal those of the same samples sent as those pieces.
TEST(AsrStream, HugeAudioMessageMatchesItsPieces) {
  // One full second, three more frames and two leftover samples. The integer division below leaves
  // out an incomplete last frame, which takes no step.
  const size_t huge = 24000 + 3 * kFrame + 2;
  auto whole = make_stream(1);
  whole->handle(marker(9));
  const auto at_once = whole->handle(audio(huge));

  auto split = make_stream(1);
  split->handle(marker(9));
  auto first = split->handle(audio(24000));
  const auto second = split->handle(audio(huge - 24000));
  // In pieces the marker is already due after the first; sent whole, after everything.
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(std::holds_alternative<out::Marker>(first.back()));
  // Moves the marker from the end of the first reply to the end of the joined list, where the
  // unsplit message puts it.
  first.pop_back();
  first.insert(first.end(), second.begin(), second.end());
  first.push_back(out::Marker{9});
  EXPECT_EQ(kinds(at_once), kinds(first));
  EXPECT_EQ(whole->step_count(), huge / kFrame);
  EXPECT_EQ(split->step_count(), whole->step_count());
}

TEST(AsrStream, BadOggBytesEndTheConnection) {
  auto stream = make_stream(0);
  // Ogg pages begin with the bytes "OggS", so a run of 'x' cannot be a page.
  EXPECT_ANY_THROW(stream->handle(in::OggOpus{std::vector<uint8_t>(64, 'x')}));
}

}  // namespace
}  // namespace zorvi::server::asr
