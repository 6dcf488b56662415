/*
 * Runs the signal path of a conversation: compressed bytes to samples, samples to codes, and one
 * model step per column of codes. The decoder, codec, model state and previous text token carry
 * over between calls, so payloads must come in stream order and one at a time. A single payload
 * may complete no step, one or several.
 */
#include "server/lm/stream.h"

#include <c10/core/InferenceMode.h>

#include <string>

#include "base/error.h"
#include "server/logging/log.h"

namespace zorvi::server::lm {

// Members are initialised in declaration order. `decode_frame_` uses `codec_` and
// `previous_text_token_` reads `text_`, so those two must stay declared ahead of their users.
LmStream::LmStream(std::unique_ptr<MultistreamState> state, std::shared_ptr<Yeno> codec,
                   c10::Device device, audio::OggOpusDecoder decoder, TextDecoding text,
                   std::optional<Condition> condition, OutputSink output, LogSink log)
    : state_(std::move(state)),
      codec_(std::move(codec)),
      device_(device),
      decode_frame_(stream_frame_decoder(codec_, device)),
      decoder_(std::move(decoder)),
      text_(std::move(text)),
      condition_(std::move(condition)),
      output_(std::move(output)),
      log_(std::move(log)),
      previous_text_token_(text_.gen.text_start_token) {}

void LmStream::handle(std::span<const std::uint8_t> payload) {
  // Synchronous from here to the return, so the guard never spans a thread switch.
  c10::InferenceMode inference;
  const auto block = decoder_.decode(payload);
  if (!block) return;
  const auto codes = tensor_errors([&]() -> std::optional<at::Tensor> {
    const auto n = static_cast<std::int64_t>(block->size());
    // from_blob only borrows the block's memory. The forced copy gives the tensor its own data
    // even on the CPU, where a plain `to` could return the borrowed view.
    const at::Tensor pcm = at::from_blob(const_cast<float*>(block->data()), {1, 1, n}, at::kFloat)
                               .to(device_, at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    const StreamTensor out = codec_->encode_step(StreamTensor(pcm), StreamMask());
    if (!out.has_value()) return std::nullopt;
    // The accessor below needs host memory and 64-bit integers, whatever device the codec ran on.
    return out.value().to(at::kCPU, at::kLong).contiguous();
  });
  if (!codes) return;
  const auto books = codes->size(1);
  const auto acc = codes->accessor<std::int64_t, 3>();
  // Codes of shape (1, 8, 2) give two steps, each with a column of 8 codes.
  for (std::int64_t t = 0; t < codes->size(2); ++t) {
    std::vector<std::uint32_t> column(static_cast<std::size_t>(books));
    for (std::int64_t c = 0; c < books; ++c) column[c] = static_cast<std::uint32_t>(acc[0][c][t]);
    step(column);
  }
}

void LmStream::step(const std::vector<std::uint32_t>& column) {
  const std::uint32_t token = tensor_errors([&] {
    return state_->step(previous_text_token_, column, condition_ ? &*condition_ : nullptr);
  });
  if (auto piece = text_token_to_string(text_, previous_text_token_, token)) {
    output_(TextOut{std::move(*piece)});
  }
  log_(TextToken{token});
  ZLOG_INFO(kLmLogTarget, "sampled text token", {{"text_token", token}});

  if (auto row = state_->completed_audio_tokens()) {
    const std::size_t generated = text_.gen.generated_audio_codebooks;
    // Guards the slice below, which would otherwise run past the end of a short row.
    if (row->size() < generated) {
      throw Error("completed audio row of " + std::to_string(row->size()) + " tokens, " +
                  std::to_string(generated) + " generated codebooks expected");
    }
    // Copied out before the row is moved into the log. With 8 generated codebooks in a row of 16,
    // the first 8 are decoded to sound and all 16 are logged.
    std::vector<std::uint32_t> model_codes(row->begin(), row->begin() + generated);
    log_(AudioTokens{std::move(*row)});
    if (auto pcm = decode_frame_(model_codes)) output_(AudioOut{std::move(*pcm)});
  }
  // Set last, because both the model step and the text piece above need the token of the step
  // before.
  previous_text_token_ = token;
}

}  // namespace zorvi::server::lm
