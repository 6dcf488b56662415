// What a text-to-speech stream sends, in the wire form its client chose: the stream header,
// status messages, finished words with their times and chunks of 24000 Hz mono samples, each
// as the bytes of one binary WebSocket message. Shared by the `tts` module's model loop and the
// Python-hosted text-to-speech slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/ogg_opus_encoder.h"
#include "server/protocol/output_format.h"
#include "server/protocol/tts_messages.h"

namespace zorvi::server {

class OutputEncoder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::uint32_t kSampleRate = 24000;

  // The Ogg forms create their Opus encoder here; its failure is thrown as AudioError before
  // anything is sent.
  explicit OutputEncoder(OutputFormat format);

  OutputFormat format() const { return format_; }

  // The first message of a stream. Ogg forms: both header pages (102 bytes) in one message,
  // raw or as one "OggOpus" message; the PCM forms send no header.
  std::optional<Bytes> header() const;

  // The MessagePack forms write the message; the raw forms drop it.
  std::optional<Bytes> encode_msg(tts::OutMsg msg) const;

  // A "Text" message in the MessagePack forms; nothing for an empty text or a raw form.
  std::optional<Bytes> encode_word(std::string text, double start_s, double stop_s) const;

  // Ogg: the whole pages now complete (possibly none); the "OggOpus" message form always sends a
  // message, with an empty `data` when no page is complete. Pcm: little-endian f32 bytes.
  // PcmMessagePack: an "Audio" message. A libopus failure is thrown as AudioError.
  Bytes encode_pcm(std::vector<float> pcm);

 private:
  OutputFormat format_;
  std::optional<audio::OggOpusEncoder> ogg_;  // the Ogg forms only
};

}  // namespace zorvi::server
