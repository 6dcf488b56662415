// Messages of the speech-to-text streams: what clients send (InMsg) and what the services answer
// (OutMsg), as MessagePack, and the JSON array of the batched POST routes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/protocol/msgpack_reader.h"
#include "server/protocol/msgpack_writer.h"

namespace zorvi::server::asr {

namespace in {
struct Init {};
struct Marker {
  std::int64_t id = 0;
};
struct Audio {
  std::vector<float> pcm;  // mono, 24000 Hz
};
struct OggOpus {
  std::vector<std::uint8_t> data;  // the next chunk of the client's Ogg/Opus stream
};
}  // namespace in

// Variant order is the position a client may give as a numeric tag.
using InMsg = std::variant<in::Init, in::Marker, in::Audio, in::OggOpus>;

namespace out {
struct Word {
  std::string text;
  double start_time = 0;
};
struct EndWord {
  double stop_time = 0;
};
struct Marker {
  std::int64_t id = 0;
};
struct Step {
  std::uint64_t step_idx = 0;
  std::vector<float> prs;
  std::uint64_t buffered_pcm = 0;
};
struct Error {
  std::string message;
};
struct Ready {};
}  // namespace out

using OutMsg =
    std::variant<out::Word, out::EndWord, out::Marker, out::Step, out::Error, out::Ready>;

// Throws msgpack::DecodeError with the client-facing text.
InMsg read_asr_in_msg(std::span<const std::uint8_t> bytes);
inline InMsg read_asr_in_msg(std::string_view bytes) {
  return read_asr_in_msg({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void write_asr_out_msg(const OutMsg& msg, msgpack::Buffer& out);

// One compact JSON array, one object per message.
void write_asr_out_msgs_json(std::span<const OutMsg> msgs, std::string& out);

}  // namespace zorvi::server::asr
