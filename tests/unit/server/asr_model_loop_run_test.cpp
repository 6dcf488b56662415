/*
 * Runs asr_model_loop on its own thread with a fake model and codec, and talks to it as a
 * connection would, through a slot's input and output channels. The test goes through Init and
 * Ready, audio with a marker, and then a model failure that must reach the client, close its
 * channel and shut the slot table. The atomic flag broken is how the test thread makes the model
 * fail at a chosen moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "server/asr_common/frame_queue.h"
#include "server/batched_asr/model_loop.h"
#include "tests/unit/model/asr_fake_codec.h"
#include "tests/unit/model/lm_fake_model.h"

namespace zorvi::server::batched_asr {
namespace {

// The next message of a connection, waiting for the loop's thread (bounded, so a broken loop
// fails the test instead of hanging it).
std::optional<asr::OutMsg> next_message(Receiver<asr::OutMsg>& rx, bool& closed) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    auto next = rx.try_recv();
    if (next.has_value()) return next.take();
    if (next.is_disconnected()) {
      // Tells a closed channel from a wait that ran out, since both return nullopt.
      closed = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Skips "Step", "Word" and "EndWord" until the next message of another kind.
std::optional<asr::OutMsg> next_control(Receiver<asr::OutMsg>& rx, bool& closed) {
  for (;;) {
    auto m = next_message(rx, closed);
    // An empty result ends the search, whether the channel closed or the time ran out; closed says
    // which.
    if (!m) return m;
    if (std::holds_alternative<asr::out::Step>(*m) || std::holds_alternative<asr::out::Word>(*m) ||
        std::holds_alternative<asr::out::EndWord>(*m)) {
      continue;
    }
    return m;
  }
}

TEST(AsrModelLoopRun, ServesSlotsAndTellsThemWhenItEnds) {
  std::atomic<bool> broken{false};
  testing::FakeLm::Script script;
  script.logits_batch = 2;
  script.logits = [&broken](size_t, int64_t) {
    // Thrown on the loop's thread from inside a model step, so the error takes the same path as a
    // real model failure.
    if (broken) throw Error("model broke");
    std::vector<float> logits(50, 0.0f);
    logits[7] = 1.0f;
    return logits;
  };
  auto slots = std::make_shared<AsrSlotTable>(2);
  ModelLoopParts parts;
  // The fake codec makes a step of every 4 samples: one row is 480 model steps.
  parts.state = std::make_unique<AsrState>(2, 1, 0.0, std::make_unique<testing::FakeCodec>(3),
                                           std::make_unique<testing::FakeLm>(script));
  parts.decode = [](const std::vector<uint32_t>&) { return std::string("w"); };
  parts.slots = slots;

  std::atomic<bool> ended{false};
  // The parts hold unique_ptrs, so they are moved into the lambda, which must be mutable to move
  // them on into the loop.
  std::thread loop([&ended, parts = std::move(parts)]() mutable {
    try {
      asr_model_loop(std::move(parts));
    } catch (const Error&) {
      ended = true;
    }
  });

  auto conn = *acquire_asr_slot(*slots);
  bool closed = false;
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Init{}}), TrySend::Sent);
  auto m = next_control(conn.out_rx, closed);
  ASSERT_TRUE(m && std::holds_alternative<asr::out::Ready>(*m));

  ASSERT_EQ(
      conn.in_tx.try_send(asr::InMsg{asr::in::Audio{std::vector<float>(asr::kFrameSamples, 0.0f)}}),
      TrySend::Sent);
  ASSERT_EQ(conn.in_tx.try_send(asr::InMsg{asr::in::Marker{3}}), TrySend::Sent);
  // The two frames after the marker give the loop more steps to run, so that its count can reach
  // the marker's target.
  ASSERT_EQ(conn.in_tx.try_send(
                asr::InMsg{asr::in::Audio{std::vector<float>(2 * asr::kFrameSamples, 0.0f)}}),
            TrySend::Sent);
  m = next_control(conn.out_rx, closed);
  ASSERT_TRUE(m && std::holds_alternative<asr::out::Marker>(*m));
  EXPECT_EQ(std::get<asr::out::Marker>(*m).id, 3);

  broken = true;
  ASSERT_EQ(
      conn.in_tx.try_send(asr::InMsg{asr::in::Audio{std::vector<float>(asr::kFrameSamples, 0.0f)}}),
      TrySend::Sent);
  m = next_control(conn.out_rx, closed);
  ASSERT_TRUE(m && std::holds_alternative<asr::out::Error>(*m));
  // With closed also true, this means the channel ended right after the error, not that the 60
  // seconds passed.
  EXPECT_FALSE(next_control(conn.out_rx, closed));
  EXPECT_TRUE(closed);
  // After the join the catch block has run, so ended has its final value.
  loop.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(count_used_slots(*slots), 0u);
  // Both slots are free here, so the refusal comes from the closed table and not from a lack of
  // room.
  EXPECT_THROW(acquire_asr_slot(*slots), Error);
}

}  // namespace
}  // namespace zorvi::server::batched_asr
