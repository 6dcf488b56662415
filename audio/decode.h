#pragma once
// Decoding a whole audio file held in memory (a posted body, or a file read from disk) into the
// f32 samples of its first channel and its sample rate, with FFmpeg.
//
// Only the bytes given are read: no file or URL is ever opened, not even one a container
// points to. Only these containers are recognised, from the content alone: WAV, AIFF, CAF, Ogg,
// Matroska/WebM, MP4/M4A, ADTS, MPEG audio and FLAC; only these codecs are decoded: PCM, ADPCM,
// ALAC, AAC, MPEG audio layers I to III, FLAC and Vorbis.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvi::audio {

struct DecodedAudio {
  std::vector<float> samples;     // channel 0, in stream order; nothing is mixed down
  std::uint32_t sample_rate = 0;  // as the stream declares it; 0 when it declares none
};

// The default cap on decoded audio: a small compressed body can expand to hours of samples.
inline constexpr double kDefaultMaxDecodedSeconds = 30.0 * 60.0;

// The sample rates a caller takes, both ends included.
struct RateRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// Decodes the first audio track of `bytes` (a cover-art picture is never taken). Throws
// AudioError:
// - Decoding: the container is unknown or damaged, or a packet fails to decode (the samples
//   decoded so far are dropped);
// - Message "no supported audio tracks": no audio track names a codec;
// - Message "unsupported codec": the track's codec is not one listed above;
// - Message: the decoded audio passes `max_seconds` (counted at the declared rate, at most
//   192 kHz; at 48 kHz when none is declared);
// - Message "unsupported sample rate {rate} Hz (accepted: {min} to {max})": `accepted_rates` is
//   given and the stream's rate lies outside it. The rate is checked as soon as it is known (from
//   the container's header, or else from the first decoded frame, before its samples are kept),
//   so a file declaring a rate it will not be served at costs no decoding; a stream that never
//   tells its rate counts as 0 Hz.
// A container that cannot be read further ends the decoding with the samples so far.
DecodedAudio decode_audio_bytes(std::span<const std::uint8_t> bytes,
                                double max_seconds = kDefaultMaxDecodedSeconds,
                                std::optional<RateRange> accepted_rates = std::nullopt);

// The same audio converted to `output_rate`, decoded and converted frame by frame: memory holds
// the converted result and one decoded frame, whatever rate and length the file declares. The
// samples equal `resample(decode_audio_bytes(...).samples, rate, output_rate)` (or the decoded
// samples when the rates are equal). Throws as `decode_audio_bytes` and as `resample`.
std::vector<float> decode_audio_bytes_at_rate(
    std::span<const std::uint8_t> bytes, std::uint32_t output_rate,
    double max_seconds = kDefaultMaxDecodedSeconds,
    std::optional<RateRange> accepted_rates = std::nullopt);

}  // namespace zorvi::audio
