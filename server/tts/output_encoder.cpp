/*
 * Encodes stream events into the bytes of the chosen output format. The format fixed at
 * construction decides whether an Ogg encoder exists and whether results are wrapped as messages.
 * The header and the audio come from that same encoder, while status and word messages bypass it.
 */
#include "server/tts/output_encoder.h"

#include <bit>
#include <utility>

namespace zorvi::server {
namespace {

bool is_ogg(OutputFormat f) {
  return f == OutputFormat::OggOpus || f == OutputFormat::OggOpusMessagePack;
}

bool is_message_pack(OutputFormat f) {
  return f == OutputFormat::PcmMessagePack || f == OutputFormat::OggOpusMessagePack;
}

OutputEncoder::Bytes message_bytes(const tts::OutMsg& msg) {
  OutputEncoder::Bytes out;
  tts::write_tts_out_msg(msg, out);
  return out;
}

}  // namespace

OutputEncoder::OutputEncoder(OutputFormat format) : format_(format) {
  // Every later use of ogg_ in encode_pcm relies on this: it is set exactly for the two formats
  // whose cases dereference it.
  if (is_ogg(format)) ogg_.emplace(kSampleRate);
}

std::optional<OutputEncoder::Bytes> OutputEncoder::header() const {
  if (!ogg_) return std::nullopt;
  if (format_ == OutputFormat::OggOpus) return ogg_->header_data();
  return message_bytes(tts::out::OggOpus{ogg_->header_data()});
}

std::optional<OutputEncoder::Bytes> OutputEncoder::encode_msg(tts::OutMsg msg) const {
  if (!is_message_pack(format_)) return std::nullopt;
  return message_bytes(msg);
}

std::optional<OutputEncoder::Bytes> OutputEncoder::encode_word(std::string text, double start_s,
                                                               double stop_s) const {
  if (text.empty() || !is_message_pack(format_)) return std::nullopt;
  return message_bytes(tts::out::Text{std::move(text), start_s, stop_s});
}

OutputEncoder::Bytes OutputEncoder::encode_pcm(std::vector<float> pcm) {
  switch (format_) {
    case OutputFormat::OggOpus:
      return ogg_->encode(pcm);
    case OutputFormat::OggOpusMessagePack:
      return message_bytes(tts::out::OggOpus{ogg_->encode(pcm)});
    case OutputFormat::PcmMessagePack:
      return message_bytes(tts::out::Audio{std::move(pcm)});
    // Leaves the switch for the raw byte path below; every other format has returned.
    case OutputFormat::Pcm:
      break;
  }
  Bytes out;
  // Four bytes per sample, so the loop does not reallocate.
  out.reserve(pcm.size() * 4);
  for (float sample : pcm) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    // Lowest byte first, whatever the host's byte order: 1.0f has the bits 0x3F800000 and is sent
    // as 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

}  // namespace zorvi::server
