#include "server/tts/stream_session.h"

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/logging/log.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/channel.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/runtime/spawn_named.h"
#include "server/runtime/task.h"
#include "server/codec_frames/codec_frames.h"
#include "server/session/close_then_drop.h"
#include "server/session/session_loops.h"
#include "server/tts/request_limits.h"
#include "server/tts/session_log.h"
#include "server/tts/stream_loop.h"
#include "server/tts/synthesis_setup.h"
#include "server/tts/stream_socket_loops.h"
#include "server/tts/stream_words.h"
#include "server/tts/tts_module.h"

namespace zorvi::server {

namespace {

constexpr const char* kTarget = "zorvi_server::tts";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

enum class SessionEvent { Recv, Process, Send, Cap, Dropped };

void report_first(SessionEvent event, const std::exception_ptr& error) {
  const auto err = [&] {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      return log::display(current_error_full());
    }
  };
  switch (event) {
    case SessionEvent::Cap:
      ZLOG_ERROR(kTarget, "reached timeout");
      break;
    case SessionEvent::Recv:
      if (error) {
        ZLOG_ERROR(kTarget, "recv loop err", {{"err", err()}});
      } else {
        ZLOG_INFO(kTarget, "recv loop ended");
      }
      break;
    case SessionEvent::Process:
      if (error) {
        ZLOG_ERROR(kTarget, "process loop ended", {{"err", err()}});
      } else {
        ZLOG_INFO(kTarget, "process loop ended");
      }
      break;
    case SessionEvent::Send:
      if (error) {
        ZLOG_ERROR(kTarget, "send loop err", {{"err", err()}});
      } else {
        ZLOG_INFO(kTarget, "send loop ended");
      }
      break;
    case SessionEvent::Dropped:
      break;
  }
}

// Runs the model loop and records its failure before its output channel can close.
struct ModelLoopJob {
  TtsStreamLoop loop;
  std::shared_ptr<TtsModelOutcome> outcome;
  std::optional<UnboundedSender<Bytes>> output_hold;

  void operator()() {
    const KernelThreadsRelease release;  // the pool thread then idles without a team
    c10::InferenceMode inference;
    if (process_loop(std::move(loop))) outcome->set_failed();
    output_hold.reset();
  }
};

}  // namespace

asio::awaitable<void> handle_tts_socket(std::shared_ptr<WebSocketSession> socket,
                                        std::shared_ptr<const TtsModule> module,
                                        TtsStreamingQuery query) {
  SemaphorePermit permit = co_await module->synthesis_lock().acquire();
  const TtsModule::Parts& parts = module->parts();
  const TtsStreamTimings timings = parts.stream_timings;
  BlockingPool& pool = Runtime::current().blocking();
  const std::uint64_t step_limit =
      checked_max_seq_len(query.max_seq_len, kDefaultStreamSteps, parts.max_seq_len_cap);

  // Model work, kept off the runtime's threads. (Jobs are started in statements of their own:
  // g++ 12 mishandles non-trivial temporaries inside a co_await expression.)
  auto setting_up = spawn_blocking(pool, [&parts, &query, step_limit] {
    const KernelThreadsRelease release;
    KernelThreadShare cores;  // streams already running keep their cores
    cores.apply();
    return build_synthesis_setup(parts, synthesis_choices(query), step_limit);
  });
  TtsSynthesisSetup setup = co_await setting_up.join();

  // Plain variables, not structured bindings: g++ 12 mishandles those inside coroutines.
  auto log_channel = blocking_channel<TtsLogItem>();
  BlockingSender<TtsLogItem> log_tx = std::move(log_channel.first);
  BlockingReceiver<TtsLogItem> log_rx = std::move(log_channel.second);
  auto word_channel = blocking_channel<TtsWordItem>();
  BlockingSender<TtsWordItem> word_tx = std::move(word_channel.first);
  BlockingReceiver<TtsWordItem> word_rx = std::move(word_channel.second);
  auto out_channel = unbounded_channel<Bytes>();
  UnboundedSender<Bytes> out_tx = std::move(out_channel.first);
  Receiver<Bytes> out_rx = std::move(out_channel.second);
  // The session's own word sender, to end the text when the cap passes; dropped as soon as the
  // receive loop ends, so the model loop then sees the closed channel.
  std::optional<BlockingSender<TtsWordItem>> session_words(word_tx);

  SessionLoops loops(co_await asio::this_coro::executor);
  const std::size_t recv = loops.start_unnamed(
      tts_recv_loop(socket, TtsStreamWords(parts.text_tokenizer, parts.generation.text_bos_token,
                                           std::move(word_tx), log_tx)));

  auto codec = std::make_shared<Yeno>(parts.audio_tokenizer);
  codec->reset_state();
  auto outcome = std::make_shared<TtsModelOutcome>();
  std::optional<UnboundedSender<Bytes>> output_hold(out_tx);
  const std::size_t process = loops.adopt(spawn_blocking_named(
      pool, "process_loop",
      ModelLoopJob{TtsStreamLoop{.state = std::move(setup.state),
                                 .words = std::move(word_rx),
                                 .log = std::move(log_tx),
                                 .decode = stream_frame_decoder(codec, parts.lm_model.device()),
                                 .output = std::move(out_tx),
                                 .tokenizer = parts.text_tokenizer,
                                 .step_limit = step_limit,
                                 .condition = std::move(setup.condition),
                                 .format = query.format,
                                 .end_pause = timings.end_pause},
                   outcome, std::move(output_hold)}));
  const std::size_t send =
      loops.start_unnamed(tts_send_loop(socket, std::move(out_rx), outcome, timings));
  loops.set_cap(timings.session_cap);

  std::optional<std::size_t> dropper;  // the close wait of a client past the cap, a plain sleep
  bool cap_fired = false, dropped = false, first = true;
  while (!loops.ended(recv) || !loops.ended(process)) {
    const SessionLoops::End done = co_await loops.next_end();
    const SessionEvent event = done.index == SessionLoops::kCap ? SessionEvent::Cap
                               : done.index == recv             ? SessionEvent::Recv
                               : done.index == process          ? SessionEvent::Process
                               : done.index == send             ? SessionEvent::Send
                                                                : SessionEvent::Dropped;
    if (first) {
      report_first(event, done.error);
      ZLOG_INFO(kTarget, "exiting handle-socket");
    } else if (event == SessionEvent::Cap) {
      ZLOG_ERROR(kTarget, "reached timeout");
    }
    first = false;
    switch (event) {
      case SessionEvent::Recv:
        session_words.reset();
        break;
      case SessionEvent::Process:
        break;
      case SessionEvent::Send:
        // A failed write means a broken connection: drop it so the receive loop ends too.
        if (done.error && !dropped) {
          dropped = true;
          co_await socket->drop();
        }
        break;
      case SessionEvent::Cap:
        cap_fired = true;
        if (session_words) {
          try {
            session_words->send(TtsEndOfText{});
          } catch (const ChannelClosed&) {
            // The model loop is already gone.
          }
          session_words.reset();
        }
        break;
      case SessionEvent::Dropped:
        dropper.reset();
        if (!dropped) {
          dropped = true;
          co_await drop_connection(socket, kTarget,
                                   "client still connected after the cap, dropping the connection");
        }
        break;
    }
    // Past the cap and with the model done, a client that neither takes the rest nor closes
    // gets one close wait.
    if (cap_fired && loops.ended(process) && !loops.ended(recv) && !dropped && !dropper) {
      dropper = loops.start_unnamed(sleep_for(timings.close_wait));
    }
  }
  if (dropper) loops.abort(*dropper);
  socket.reset();

  // Blocks until the last log sender is gone: on the pool, never on a runtime thread.
  auto saving = spawn_blocking(pool, [items = std::move(log_rx), &query, &parts]() mutable {
    save_tts_log_or_report(std::move(items), TtsLogQuery(query), parts.log_dir,
                           parts.instance_name);
  });
  co_await saving.join();
  co_await loops.join_all();
}

}  // namespace zorvi::server
