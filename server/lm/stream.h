// The conversation of one connection, apart from its channels: the model loop hands it each
// Audio payload of the client, and it decodes the Ogg/Opus bytes, encodes whole 80 ms frames
// with the session's codec copy, steps the model once per frame and passes on each step's text
// piece, answer audio and log records, in that order.
#pragma once

#include <c10/core/Device.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/ogg_opus_decoder.h"
#include "model/conditioners.h"
#include "model/lm_generate_multistream.h"
#include "model/yeno.h"
#include "server/codec_frames/codec_frames.h"
#include "server/lm/records.h"
#include "server/lm/text_pieces.h"

namespace zorvi::server::lm {

class LmStream {
 public:
  // Each throws once its receiving side has gone, which ends the model loop.
  using OutputSink = std::function<void(LmOutput)>;
  using LogSink = std::function<void(LmLogRecord)>;

  LmStream(std::unique_ptr<MultistreamState> state, std::shared_ptr<Yeno> codec, c10::Device device,
           audio::OggOpusDecoder decoder, TextDecoding text, std::optional<Condition> condition,
           OutputSink output, LogSink log);

  // One Audio payload (any slice of the client's Ogg/Opus stream, maybe empty). Every step it
  // completes runs before it returns. Throws Error for whatever ends the model loop: bad Ogg or
  // Opus data, a codec or model failure (the step limit too), a completed row shorter than the
  // generated codebooks, a text piece inside a UTF-8 character, a sink that has gone.
  void handle(std::span<const std::uint8_t> payload);

  std::uint64_t steps() const { return state_->step_idx(); }

 private:
  void step(const std::vector<std::uint32_t>& column);

  std::unique_ptr<MultistreamState> state_;
  std::shared_ptr<Yeno> codec_;
  c10::Device device_;
  CodecFrameDecoder decode_frame_;
  audio::OggOpusDecoder decoder_;
  TextDecoding text_;
  std::optional<Condition> condition_;
  OutputSink output_;
  LogSink log_;
  std::uint32_t previous_text_token_;
};

}  // namespace zorvi::server::lm
