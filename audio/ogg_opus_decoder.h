#pragma once
// An incoming Ogg/Opus byte stream, received in chunks of any size, to mono f32 samples handed
// out in blocks of at least `min_samples`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/ogg_pager.h"

struct OpusDecoder;

namespace zorvi::audio {

class OggOpusDecoder {
 public:
  // Concealed length of an empty packet when no packet came before it (40 ms at 24 kHz).
  static constexpr int kDefaultConcealSamples = 960;

  // Throws AudioError (Opus, "opus_decoder_create") for a rate libopus refuses.
  OggOpusDecoder(std::uint32_t sample_rate, std::size_t min_samples);
  ~OggOpusDecoder();
  OggOpusDecoder(OggOpusDecoder&&) noexcept;
  OggOpusDecoder& operator=(OggOpusDecoder&&) noexcept;

  // Takes the next bytes of the stream and decodes every complete audio packet ("OpusHead" and
  // "OpusTags" packets are skipped wherever they appear). Returns all samples held once at
  // least `min_samples` are waiting, as a view valid until the next call; otherwise nothing.
  // Throws AudioError for a page error (sticky: the pager takes no more bytes), for a packet
  // libopus refuses, or for more audio than the buffer of 5 s + min_samples holds; the packet
  // is lost, the decoder stays usable and the next call carries on with the queued packets.
  std::optional<std::span<const float>> decode(std::span<const std::uint8_t> bytes);

  std::size_t held_samples() const { return pcm_len_; }

 private:
  struct OpusDecoderDeleter {
    void operator()(::OpusDecoder* d) const;
  };

  void decode_packet(const std::vector<std::uint8_t>& packet);

  OggPager pager_;
  std::vector<float> pcm_buffer_;
  std::unique_ptr<::OpusDecoder, OpusDecoderDeleter> opus_decoder_;
  std::size_t pcm_len_ = 0;
  std::size_t min_samples_;
  int last_packet_samples_ = kDefaultConcealSamples;
};

}  // namespace zorvi::audio
