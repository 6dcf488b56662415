/*
 * Turns chunks of an Ogg/Opus stream into mono samples. Each decode call feeds the pager, decodes
 * the packets it can complete and appends the result to pcm_buffer_, where pcm_len_ counts the
 * samples waiting. Once enough are there the count returns to 0 and the caller gets a view of
 * them, which later packets overwrite.
 */
#include "audio/ogg_opus_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "audio/audio_error.h"

namespace zorvi::audio {
namespace {

bool is_header_packet(const std::vector<std::uint8_t>& packet) {
  // The size test comes first, so that memcmp never reads past a short packet.
  return packet.size() >= 8 && (std::memcmp(packet.data(), "OpusHead", 8) == 0 ||
                                std::memcmp(packet.data(), "OpusTags", 8) == 0);
}

}  // namespace

void OggOpusDecoder::OpusDecoderDeleter::operator()(::OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

OggOpusDecoder::OggOpusDecoder(std::uint32_t sample_rate, std::size_t min_samples)
    : min_samples_(min_samples) {
  int err = OPUS_OK;
  // One output channel is requested, so libopus mixes stereo packets down.
  opus_decoder_.reset(opus_decoder_create(static_cast<opus_int32>(sample_rate), 1, &err));
  if (err != OPUS_OK || !opus_decoder_) throw AudioError::opus("opus_decoder_create", err);
  // Allocated once libopus has accepted the rate, and never grown.
  pcm_buffer_.assign(std::size_t(sample_rate) * 5 + min_samples, 0.0f);
}

OggOpusDecoder::~OggOpusDecoder() = default;
OggOpusDecoder::OggOpusDecoder(OggOpusDecoder&&) noexcept = default;
OggOpusDecoder& OggOpusDecoder::operator=(OggOpusDecoder&&) noexcept = default;

std::optional<std::span<const float>> OggOpusDecoder::decode(std::span<const std::uint8_t> bytes) {
  pager_.push(bytes);
  while (auto packet = pager_.next_packet()) {
    if (is_header_packet(*packet)) continue;
    decode_packet(*packet);
  }
  // With a minimum of 0 this test never holds, and the view returned may be empty.
  if (pcm_len_ < min_samples_) return std::nullopt;
  const std::size_t n = pcm_len_;
  pcm_len_ = 0;
  return std::span<const float>(pcm_buffer_.data(), n);
}

void OggOpusDecoder::decode_packet(const std::vector<std::uint8_t>& packet) {
  const std::size_t free_space = pcm_buffer_.size() - pcm_len_;
  float* out = pcm_buffer_.data() + pcm_len_;
  int decoded;
  if (packet.empty()) {
    // An empty packet stands for one lost packet: conceal the previous packet's duration, not
    // the whole free buffer, which would insert seconds of made-up audio.
    if (std::size_t(last_packet_samples_) > free_space) {
      throw AudioError::opus("opus_decode_float", OPUS_BUFFER_TOO_SMALL);
    }
    // Null data asks libopus for concealment, and the frame size then says how much audio to make
    // up.
    decoded = opus_decode_float(opus_decoder_.get(), nullptr, 0, out, last_packet_samples_, 0);
  } else {
    if (free_space == 0) throw AudioError::opus("opus_decode_float", OPUS_BUFFER_TOO_SMALL);
    // Here the size is only the room available; libopus returns how many samples it wrote.
    const int frame_size = int(std::min<std::size_t>(free_space, std::numeric_limits<int>::max()));
    decoded = opus_decode_float(opus_decoder_.get(), packet.data(), opus_int32(packet.size()), out,
                                frame_size, 0);
  }
  // Thrown before pcm_len_ moves, so samples already waiting are kept.
  if (decoded < 0) throw AudioError::opus("opus_decode_float", decoded);
  // After a packet of 480 samples, an empty one adds 480.
  if (!packet.empty() && decoded > 0) last_packet_samples_ = decoded;
  pcm_len_ += std::size_t(decoded);
}

}  // namespace zorvi::audio
