/*
 * Feeds numbered samples to take_frame over several calls on one deque and checks, after each
 * call, whether a frame came out, what it holds and what stays queued. Because the samples count
 * up from 0, a lost, repeated or swapped one shows as a wrong value. A separate test covers the
 * case where the incoming vector itself becomes the frame.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "server/asr_common/frame_queue.h"

namespace zorvi::server::asr {
namespace {

// Each call gives `given` samples numbered on from the previous calls; a frame must hold the
// next 1920 numbers in order, and the queue keeps the rest.
struct Call {
  std::size_t given;
  bool frame;
  std::size_t queued_after;
};

struct Case {
  const char* name;
  std::vector<Call> calls;
};

TEST(AsrTakeFrame, CutsOneFramePerCallInOrder) {
  // A call that gives a frame leaves queued + given - 1920 samples: 5000 leaves 3080, the next
  // empty call leaves 1160, and that is too short for a third frame.
  const Case cases[] = {
      {"large message then empty calls", {{5000, true, 3080}, {0, true, 1160}, {0, false, 1160}}},
      {"two short messages", {{1000, false, 1000}, {1000, true, 80}}},
      {"exactly one frame", {{1920, true, 0}}},
      {"one sample short", {{1919, false, 1919}, {1, true, 0}}},
      {"nothing on an empty queue", {{0, false, 0}}},
      {"480-sample messages",
       {{480, false, 480}, {480, false, 960}, {480, false, 1440}, {480, true, 0}}},
      {"whole frame behind a queued rest", {{100, false, 100}, {1920, true, 100}, {0, false, 100}}},
  };
  for (const auto& c : cases) {
    std::deque<float> queue;
    float next_given = 0, next_expected = 0;
    for (const auto& call : c.calls) {
      std::vector<float> samples(call.given);
      std::iota(samples.begin(), samples.end(), next_given);
      next_given += static_cast<float>(call.given);
      const auto frame = take_frame(queue, std::move(samples));
      ASSERT_EQ(frame.has_value(), call.frame) << c.name;
      if (frame) {
        ASSERT_EQ(frame->size(), kFrameSamples) << c.name;
        std::vector<float> expected(kFrameSamples);
        std::iota(expected.begin(), expected.end(), next_expected);
        EXPECT_EQ(*frame, expected) << c.name;
        next_expected += static_cast<float>(kFrameSamples);
      }
      ASSERT_EQ(queue.size(), call.queued_after) << c.name;
      if (!queue.empty()) {
        // The rest must begin right after the last frame. With 100 and then 1920 samples, the
        // frame is 0 to 1919 and the front is 1920.
        EXPECT_EQ(queue.front(), next_expected) << c.name;
      }
    }
  }
}

TEST(AsrTakeFrame, WholeFrameOnEmptyQueueIsTheCallersBuffer) {
  std::deque<float> queue;
  std::vector<float> samples(4000, 0.5f);
  const float* data = samples.data();
  const auto frame = take_frame(queue, std::move(samples));
  ASSERT_TRUE(frame);
  // An equal address proves that the samples were not copied into a new vector.
  EXPECT_EQ(frame->data(), data);
  EXPECT_EQ(queue.size(), 4000u - kFrameSamples);
}

}  // namespace
}  // namespace zorvi::server::asr
