/*
 * Turns client messages into model steps and collects the replies. Raw audio and decoded Ogg/Opus
 * meet in process_chunk(), which steps the state piece by piece and then releases the markers that
 * have come due. Markers are timed in model steps rather than clock time, so they advance only as
 * audio is stepped. Calls must not overlap, since the decoder, the state and the marker queue all
 * carry over from one message to the next.
 */
#include "server/asr/stream.h"

#include <string>
#include <type_traits>
#include <variant>

#include "server/asr_common/audio_pieces.h"
#include "server/asr_common/frame_queue.h"
#include "server/logging/log.h"

namespace zorvi::server::asr {

namespace {
constexpr std::uint32_t kStreamRate = 24000;
}  // namespace

AsrStream::AsrStream(std::unique_ptr<AsrState> state, WordDecoder decode,
                     const Condition* condition, AsrStepCallback on_step)
    : state_(std::move(state)),
      decode_(std::move(decode)),
      condition_(condition),
      on_step_(std::move(on_step)),
      decoder_(kStreamRate, kFrameSamples) {}

std::vector<OutMsg> AsrStream::handle(InMsg message) {
  return std::visit(
      [&](auto&& m) -> std::vector<OutMsg> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, in::Init>) {
          return {};
        } else if constexpr (std::is_same_v<M, in::Marker>) {
          ZLOG_INFO(kAsrLogTarget, "received marker " + std::to_string(m.id));
          // With 100 steps done and a delay of 6, the marker is due at step 106. Even with a delay
          // of 0 it is not echoed here but by the next call that reaches process_chunk().
          markers_.push(step_count() + state_->asr_delay_in_tokens(), m.id);
          return {};
        } else if constexpr (std::is_same_v<M, in::Audio>) {
          return process_chunk(std::move(m.pcm));
        } else {
          const auto released = decoder_.decode(m.data);
          // The decoder may have no samples to release yet; the message then produces no step and
          // no marker check.
          if (!released) return {};
          return process_chunk(std::vector<float>(released->begin(), released->end()));
        }
      },
      std::move(message));
}

std::vector<OutMsg> AsrStream::process_chunk(std::vector<float> samples) {
  ZLOG_INFO(kAsrLogTarget, "received audio " + std::to_string(samples.size()));
  std::vector<OutMsg> messages;
  const StreamMask every_slot;
  for (auto& piece : split_audio(std::move(samples))) {
    const auto n = static_cast<int64_t>(piece.size());
    // from_blob() only borrows the piece's memory. The forced copy gives the tensor its own
    // storage even when the device is the CPU, so nothing points into the piece once it is gone.
    const at::Tensor pcm = at::from_blob(piece.data(), {1, 1, n}, at::kFloat)
                               .to(state_->device(), at::kFloat, /*non_blocking=*/false,
                                   /*copy=*/true);
    const auto events = state_->step_audio(pcm, condition_, every_slot, on_step_);
    auto piece_messages = stream_messages(events, decode_);
    messages.insert(messages.end(), std::make_move_iterator(piece_messages.begin()),
                    std::make_move_iterator(piece_messages.end()));
  }
  // Checked once after all pieces, so a marker follows every message produced by this audio, even
  // if it came due at an earlier piece.
  for (const auto id : markers_.take_due(step_count())) messages.push_back(out::Marker{id});
  return messages;
}

}  // namespace zorvi::server::asr
