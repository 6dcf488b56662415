#include "server/lm/session.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "model/sampler.h"
#include "server/lm/audio_queue.h"
#include "server/lm/lm_module.h"
#include "server/lm/records.h"
#include "server/lm/session_log.h"
#include "server/lm/socket_loops.h"
#include "server/lm/stream.h"
#include "server/logging/log.h"
#include "server/runtime/blocking_channel.h"
#include "server/runtime/runtime.h"
#include "server/runtime/task.h"
#include "server/session/model_thread.h"
#include "server/session/session_loops.h"

namespace zorvi::server::lm {

namespace {

constexpr std::uint64_t kSamplerSeed = 299792458;
constexpr std::size_t kMaxSteps = 4096;
constexpr std::uint32_t kStreamRate = 24000;
constexpr std::size_t kFrameSamples = 1920;

// How a loop ended, as the report's `r` field shows it.
std::string outcome_text(const std::exception_ptr& error) {
  if (!error) return "Ok(Ok(()))";
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancelled&) {
    return "Err(cancelled)";
  } catch (...) {
    return "Ok(Err(" + current_error_full() + "))";
  }
}

void report_first(const SessionLoops::End& first) {
  // In the order the session starts the loops.
  constexpr const char* kLoopEnds[] = {"ws recv loop ended", "pcm recv loop ended",
                                       "ws send loop ended"};
  if (first.index == SessionLoops::kCap) {
    ZLOG_ERROR(kLmLogTarget, "reached timeout");
    return;
  }
  ZLOG_ERROR(kLmLogTarget, kLoopEnds[first.index], {{"r", log::debug(outcome_text(first.error))}});
}

}  // namespace

// The steps run on one thread of their own; each job owns the stream and its payload, so one
// still running when the loop is cancelled finishes alone.
asio::awaitable<void> pcm_recv_loop(Receiver<QueuedAudio> audio, std::unique_ptr<LmStream> stream) {
  ZLOG_INFO(kLmLogTarget, "starting pcm recv loop");
  ModelThread model("model_loop", Runtime::current().blocking());
  std::shared_ptr<LmStream> shared(std::move(stream));
  while (auto payload = co_await audio.recv()) {
    // Shared so the job stays copyable; its budget permit goes when the step is done.
    auto queued = std::make_shared<QueuedAudio>(std::move(*payload));
    auto stepping = model.run([shared, queued] { shared->handle(queued->bytes); });
    co_await std::move(stepping);
  }
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocketSession> socket,
                                    std::shared_ptr<const LmModule> module) {
  ZLOG_INFO(kLmLogTarget, "connected");
  const LmModule::Parts& parts = module->parts();

  // Plain variables, not structured bindings: g++ 12 mishandles those inside coroutines.
  auto audio_channel = audio_queue();
  AudioQueueSender audio_tx = std::move(audio_channel.first);
  Receiver<QueuedAudio> audio_rx = std::move(audio_channel.second);
  auto output_channel = unbounded_channel<LmOutput>();
  UnboundedSender<LmOutput> output_tx = std::move(output_channel.first);
  Receiver<LmOutput> output_rx = std::move(output_channel.second);
  auto log_channel = blocking_channel<LmLogRecord>();
  BlockingSender<LmLogRecord> log_tx = std::move(log_channel.first);
  BlockingReceiver<LmLogRecord> log_rx = std::move(log_channel.second);

  // While the session waits it holds a sending end of the audio and of the output channel, so
  // that a loop's end cannot close the next loop's channel (and end that loop too) before the
  // session has seen which ended first.
  std::optional<AudioQueueSender> audio_hold(audio_tx);
  std::optional<UnboundedSender<LmOutput>> output_hold(output_tx);

  // From here the client's Audio frames queue while the session prepares.
  co_await socket->set_max_message_size(kMaxClientMessageBytes);
  SessionLoops loops(co_await asio::this_coro::executor);
  loops.start_unnamed(ws_recv_loop(socket, std::move(audio_tx)));

  auto codec = std::make_shared<Yeno>(parts.codec);
  codec->reset_state();
  TokenSampler text_sampler(kSamplerSeed, SamplingMode::top_k(25, 0.8));
  TokenSampler audio_sampler(kSamplerSeed, SamplingMode::top_k(250, 0.8));

  std::optional<Condition> condition;
  if (const ConditionProvider* provider = parts.lm.condition_provider()) {
    condition = provider->condition_str("description", "very_good");
    ZLOG_INFO(kLmLogTarget, "generated conditions",
              {{"conditions", log::debug(condition->debug_string())}});
  }
  auto state = std::make_unique<MultistreamState>(MultistreamLm(parts.lm), kMaxSteps,
                                                  std::move(audio_sampler), std::move(text_sampler),
                                                  parts.gen);
  auto tokenizer = parts.text_tokenizer;
  TextDecoding text{
      [tokenizer](const std::vector<std::uint32_t>& ids) { return tokenizer->decode(ids); },
      parts.gen};
  audio::OggOpusDecoder decoder(kStreamRate, kFrameSamples);

  auto stream = std::make_unique<LmStream>(
      std::move(state), std::move(codec), parts.device, std::move(decoder), std::move(text),
      std::move(condition),
      [tx = std::move(output_tx)](LmOutput out) mutable { tx.send(std::move(out)); },
      [tx = std::move(log_tx)](LmLogRecord record) mutable { tx.send(std::move(record)); });
  release_kernel_threads();  // the set-up's kernels ran on this runtime worker
  loops.start_unnamed(pcm_recv_loop(std::move(audio_rx), std::move(stream)));
  loops.start_unnamed(ws_send_loop(std::move(socket), std::move(output_rx)));
  loops.set_cap(kSessionTimeout);

  // The loops go on after this; the session neither waits for them nor cancels them.
  report_first(co_await loops.next_end());
  audio_hold.reset();
  output_hold.reset();

  // The loops go on without the session; what they queue from now on is not logged.
  std::vector<LmLogRecord> records;
  for (auto next = log_rx.try_recv(); next.has_value(); next = log_rx.try_recv()) {
    records.push_back(next.take());
  }
  const LmLogPlace place{parts.log_dir, parts.instance_name,
                         parts.gen.generated_audio_codebooks + parts.gen.input_audio_codebooks};
  save_lm_log(place, records, std::chrono::system_clock::now());
}

}  // namespace zorvi::server::lm
