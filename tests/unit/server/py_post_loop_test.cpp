// The voice-embedding loop: replies, a request that stopped waiting, the loop's end.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "server/logging/capture.h"
#include "server/py_post/py_post_loop.h"
#include "server/python/load_service.h"
#include "server/runtime/runtime.h"
#include "tests/unit/support/error_of.h"

namespace zorvi::server::py_post {
namespace {

// A script whose run_one returns the first two samples as a 2x1 array.
python::PyService load_processor() {
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvi_py_post_loop_" + std::to_string(::getpid()) + ".py");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader reads it.
  std::ofstream(path) << "import numpy as np\n"
                         "class P:\n"
                         "    def run_one(self, pcm):\n"
                         "        return pcm[:2].reshape(2, 1).copy()\n"
                         "def init(config):\n"
                         "    return P()\n";
  auto service = python::load_py_service("voice.py", "", path.string(), std::nullopt, std::nullopt);
  std::filesystem::remove(path);
  return service;
}

// A full-length input whose first sample tells queries apart; the script returns `{first, 0.5}`,
// so each reply can be matched to its query.
std::vector<float> sample(float first) {
  std::vector<float> pcm(kVoiceSampleLength, 0.0f);
  pcm[0] = first;
  pcm[1] = 0.5f;
  return pcm;
}

TEST(PyPostLoop, DebugTextOfAnEmbedding) {
  EXPECT_EQ(debug_text(VoiceEmbedding{{0.5f, 1.0f, -2.25f, 0.1f}, {2, 2}}),
            "([0.5, 1.0, -2.25, 0.1], [2, 2])");
  EXPECT_EQ(debug_text(VoiceEmbedding{{}, {1, 0}}), "([], [1, 0])");
}

TEST(PyPostLoop, ARequestThatStoppedWaitingFailsItsQueryOnly) {
  python::PyService processor = load_processor();
  Runtime runtime(1);
  {
    auto gone = oneshot<std::shared_ptr<const VoiceEmbedding>>();
    { auto request_gone = std::move(gone.second); }
    VoiceQuery query{sample(3.0f), std::move(gone.first)};
    // The receiver is already destroyed, so the model runs but its reply has nowhere to go; the
    // error text carries the embedding that was lost.
    EXPECT_EQ(testing::error_of<Error>([&] { run_voice_embedding(processor.object.get(), query); }),
              "failed to send response: ([3.0, 0.5], [2, 1])");
  }
  auto waiting = oneshot<std::shared_ptr<const VoiceEmbedding>>();
  // The same processor must serve the next query after the failed one.
  VoiceQuery query{sample(4.0f), std::move(waiting.first)};
  run_voice_embedding(processor.object.get(), query);
  auto reply = runtime.block_on(waiting.second.recv());
  EXPECT_EQ(reply->embeddings, (std::vector<float>{4.0f, 0.5f}));
  EXPECT_EQ(reply->shape, (std::vector<std::uint64_t>{2, 1}));
}

TEST(PyPostLoop, ServesInOrderAndEndsWhenTheSendersAreGone) {
  log::CapturedLogs logs;
  python::PyService processor = load_processor();
  Runtime runtime(1);
  auto [tx, rx] = blocking_channel<VoiceQuery>();
  auto first = oneshot<std::shared_ptr<const VoiceEmbedding>>();
  auto second = oneshot<std::shared_ptr<const VoiceEmbedding>>();
  {
    auto dropped = oneshot<std::shared_ptr<const VoiceEmbedding>>();
    { auto request_gone = std::move(dropped.second); }
    tx.send(VoiceQuery{sample(1.0f), std::move(first.first)});
    tx.send(VoiceQuery{sample(2.0f), std::move(dropped.first)});
    tx.send(VoiceQuery{sample(3.0f), std::move(second.first)});
  }
  // The receiver and the processor are moved into the lambda and from there into the loop, which
  // is why the lambda is mutable.
  std::thread loop([rx = std::move(rx), p = std::move(processor)]() mutable {
    py_post_loop(std::move(rx), std::move(p));
  });
  { auto drop = std::move(tx); }
  // The sender was dropped just above. Joining while it was still alive would hang, since the loop
  // ends only when the senders are gone, after it has served the queries already queued.
  loop.join();
  EXPECT_EQ(runtime.block_on(first.second.recv())->embeddings, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(runtime.block_on(second.second.recv())->embeddings, (std::vector<float>{3.0f, 0.5f}));
  const auto failures = logs.with_message("failed to handle query");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, kPyPostLogTarget);
  EXPECT_EQ(*failures[0].field("err"), "failed to send response: ([2.0, 0.5], [2, 1])");
  // Three, not two: the query whose reply failed had its embedding generated as well.
  EXPECT_EQ(logs.with_message("generated embeddings").size(), 3u);
  // The loop thread held no lock when it dropped the Processor and its module.
  EXPECT_GE(python::pending_release_count(), 2u);
  // Taking the lock releases the Python objects that were waiting for it, so the count falls to
  // zero.
  python::PyLockScope lock;
  EXPECT_EQ(python::pending_release_count(), 0u);
}

}  // namespace
}  // namespace zorvi::server::py_post
