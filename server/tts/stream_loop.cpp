#include "server/tts/stream_loop.h"

#include <thread>

#include "base/error.h"
#include "model/cpu_threads.h"
#include "server/logging/log.h"
#include "server/tts/output_encoder.h"

namespace zorvi::server {
namespace {

constexpr const char* kTarget = "zorvi_server::tts";
constexpr double kFrameRate = 12.5;  // model steps per second of audio

void send_chunk(TtsStreamLoop& loop, std::optional<std::vector<std::uint8_t>> bytes) {
  if (bytes) loop.output.send(std::move(*bytes));  // ChannelClosed("channel closed") ends the loop
}

void run_steps(TtsStreamLoop& loop) {
  OutputEncoder encoder(loop.format);
  send_chunk(loop, encoder.header());

  TtsStreamingState& state = loop.state;
  const TtsGenerationConfig& gen = state.config();
  const std::uint64_t decode_start = gen.acoustic_delay + gen.text_audio_delay_in_tokens;
  const std::uint64_t end_budget = gen.extra_steps + gen.text_audio_delay_in_tokens;
  const Condition* condition = loop.condition ? &*loop.condition : nullptr;

  std::uint32_t prev = gen.text_start_token;
  std::vector<std::uint32_t> word;  // the current word's ids; none before the first boundary
  std::size_t i = 0;
  std::uint64_t start = 0;
  bool text_ended = false;
  std::uint64_t after_end = 0;
  KernelThreadShare cores;
  for (std::uint64_t k = 0; k < loop.step_limit; ++k) {
    cores.apply();
    TtsTextChoice choice = TtsTextChoice::sample();
    if (text_ended) {
      if (++after_end > end_budget) break;
      choice = TtsTextChoice::pad();
    } else if (i < word.size()) {
      choice = TtsTextChoice::given(word[i]);
    }
    const std::uint32_t t = state.step(prev, choice, condition);
    prev = t;

    if (t == gen.text_eop_token && !text_ended) {
      std::optional<std::string> text;
      try {
        text = loop.tokenizer.decode(word);
      } catch (const Error&) {
        // A word that does not decode is passed over without output.
      }
      if (text) {
        send_chunk(loop,
                   encoder.encode_word(std::move(*text), static_cast<double>(start) / kFrameRate,
                                       static_cast<double>(k) / kFrameRate));
      }
      // Waits for the next word: no step is taken until the client sends one.
      TtsWordItem item = loop.words.recv();  // ChannelClosed("receiving on a closed channel")
      if (auto* next = std::get_if<TtsWordIds>(&item)) {
        word = std::move(next->ids);
        i = 0;
        start = k;
      } else {
        // The state records a pad for this step; the next step still sees the boundary.
        state.replace_previous_text_token(gen.text_pad_token);
        text_ended = true;
      }
    } else if (t != gen.text_pad_token) {
      ++i;
    }

    TtsLogStep log_step;
    if (auto codes = state.completed_audio_tokens()) {
      if (k >= decode_start) {
        if (auto samples = loop.decode(*codes))
          send_chunk(loop, encoder.encode_pcm(std::move(*samples)));
      }
      log_step.audio_codes = std::move(*codes);
    } else {
      log_step.audio_codes.assign(state.generated_codebooks(), 0);
    }
    log_step.text_token = t;
    try {
      loop.log.send(std::move(log_step));
    } catch (const ChannelClosed&) {
      // The log is best effort.
    }
  }
  std::this_thread::sleep_for(loop.end_pause);
}

}  // namespace

std::optional<std::string> process_loop(TtsStreamLoop loop) {
  ZLOG_INFO(kTarget, "starting the inference loop");
  try {
    run_steps(loop);
  } catch (...) {
    std::string err = current_error_full();
    ZLOG_ERROR(kTarget, "process loop exited", {{"err", log::display(err)}});
    return err;
  }
  ZLOG_INFO(kTarget, "process loop exited");
  return std::nullopt;
}

}  // namespace zorvi::server
