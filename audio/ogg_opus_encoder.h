#pragma once
// Mono f32 samples to an Ogg/Opus stream (RFC 7845): one logical stream with serial 42, the
// OpusHead and OpusTags pages kept apart in header_data(), then one 960-sample Opus packet per
// page. There is no end-of-stream page: a stream simply stops after its last audio page.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/ogg_page_writer.h"

struct OpusEncoder;

namespace zorvi::audio {

class OggOpusEncoder {
 public:
  static constexpr std::uint32_t kSerial = 42;
  static constexpr std::size_t kFrameSamples = 960;
  static constexpr std::size_t kMaxPacketBytes = 50000;

  // Creates the libopus encoder (VOIP, every other setting at libopus's default) and writes
  // the two header pages. Throws AudioError (Opus, "opus_encoder_create") for a rate libopus
  // refuses.
  explicit OggOpusEncoder(std::uint32_t sample_rate);
  ~OggOpusEncoder();
  OggOpusEncoder(OggOpusEncoder&&) noexcept;
  OggOpusEncoder& operator=(OggOpusEncoder&&) noexcept;

  // The OpusHead page then the OpusTags page (102 bytes): what every consumer gets first, also
  // one that joins a running stream.
  const std::vector<std::uint8_t>& header_data() const { return header_data_; }

  // Queues the samples and returns the pages of every whole 960-sample frame now queued (empty
  // when fewer than 960 are waiting); the rest stays queued. Throws AudioError (Opus,
  // "opus_encode_float"); the failed frame stays consumed and the encoder stays usable.
  std::vector<std::uint8_t> encode(std::span<const float> samples);

  std::size_t queued_samples() const { return pcm_queue_.size(); }

 private:
  struct OpusEncoderDeleter {
    void operator()(::OpusEncoder* e) const;
  };

  std::unique_ptr<::OpusEncoder, OpusEncoderDeleter> opus_encoder_;
  OggPageWriter page_writer_;
  std::vector<std::uint8_t> header_data_;
  std::vector<float> pcm_queue_;
  std::vector<std::uint8_t> packet_buffer_;
  std::uint64_t total_samples_ = 0;
  std::uint32_t sample_rate_;
};

}  // namespace zorvi::audio
