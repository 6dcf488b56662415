#include "audio/ogg_opus_encoder.h"

#include <opus/opus.h>

#include <array>
#include <cstring>

#include "audio/audio_error.h"

namespace zorvi::audio {
namespace {

// The pre-skip is a fixed 80 ms at 48 kHz rather than the encoder's reported lookahead; the
// input-rate field always says 48000. Peers rely on these exact bytes.
constexpr std::array<std::uint8_t, 19> kOpusHead = {
    'O',  'p',  'u',  's',  'H', 'e', 'a', 'd',
    1,                       // version
    1,                       // channel count
    0x00, 0x0F,              // pre-skip 3840
    0x80, 0xBB, 0x00, 0x00,  // input sample rate 48000
    0x00, 0x00,              // output gain
    0,                       // channel mapping family
};

constexpr std::array<std::uint8_t, 27> kOpusTags = {
    'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 11,  0,   0,   0,           // vendor string length
    'V', 'a', 'r', 'n', 'o', 'k', 'Z', 'o', 'r', 'v', 'i', 0, 0, 0, 0,  // no user comments
};

}  // namespace

void OggOpusEncoder::OpusEncoderDeleter::operator()(::OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

OggOpusEncoder::OggOpusEncoder(std::uint32_t sample_rate) : sample_rate_(sample_rate) {
  int err = OPUS_OK;
  opus_encoder_.reset(
      opus_encoder_create(static_cast<opus_int32>(sample_rate), 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !opus_encoder_) throw AudioError::opus("opus_encoder_create", err);

  page_writer_.write_packet(header_data_, kSerial, 0, kOpusHead);
  page_writer_.write_packet(header_data_, kSerial, 0, kOpusTags);
  pcm_queue_.reserve(1920);
  packet_buffer_.assign(kMaxPacketBytes, 0);
}

OggOpusEncoder::~OggOpusEncoder() = default;
OggOpusEncoder::OggOpusEncoder(OggOpusEncoder&&) noexcept = default;
OggOpusEncoder& OggOpusEncoder::operator=(OggOpusEncoder&&) noexcept = default;

std::vector<std::uint8_t> OggOpusEncoder::encode(std::span<const float> samples) {
  pcm_queue_.insert(pcm_queue_.end(), samples.begin(), samples.end());
  const std::size_t frames = pcm_queue_.size() / kFrameSamples;
  std::vector<std::uint8_t> pages;
  std::size_t frame = 0;
  // Consumed samples leave the queue whether the call succeeds or not.
  struct DropConsumed {
    std::vector<float>& queue;
    std::size_t& frame;
    ~DropConsumed() {
      queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(frame * kFrameSamples));
    }
  } drop{pcm_queue_, frame};

  for (; frame < frames;) {
    const float* pcm = pcm_queue_.data() + frame * kFrameSamples;
    ++frame;
    total_samples_ += kFrameSamples;
    const opus_int32 length =
        opus_encode_float(opus_encoder_.get(), pcm, int(kFrameSamples), packet_buffer_.data(),
                          opus_int32(packet_buffer_.size()));
    if (length < 0) throw AudioError::opus("opus_encode_float", length);
    if (length == 0) continue;
    const std::uint64_t granule = total_samples_ * 48000 / sample_rate_;
    page_writer_.write_packet(pages, kSerial, granule,
                              std::span(packet_buffer_.data(), std::size_t(length)));
  }
  return pages;
}

}  // namespace zorvi::audio
