// Messages of the text-to-speech side: what a stream sends in its MessagePack formats
// (tts::OutMsg), what clients of the Python-hosted module send (py_module::InMsg), and the
// Voice reply of the voice-embedding route, which reads back as a py_module "Voice" message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/protocol/msgpack_reader.h"
#include "server/protocol/msgpack_writer.h"

namespace zorvi::server {

namespace tts {
namespace out {
struct Text {
  std::string text;
  double start_s = 0;
  double stop_s = 0;
};
struct Audio {
  std::vector<float> pcm;  // mono, 24000 Hz
};
struct OggOpus {
  std::vector<std::uint8_t> data;
};
struct Error {
  std::string message;
};
struct Ready {};
}  // namespace out

using OutMsg = std::variant<out::Text, out::Audio, out::OggOpus, out::Error, out::Ready>;

void write_tts_out_msg(const OutMsg& msg, msgpack::Buffer& out);
}  // namespace tts

namespace py_module {
namespace in {
struct Text {
  std::string text;
};
struct Voice {
  std::vector<float> embeddings;     // flattened
  std::vector<std::uint64_t> shape;  // not checked against embeddings.size()
};
struct Eos {};
}  // namespace in

// Variant order is the position a client may give as a numeric tag.
using InMsg = std::variant<in::Text, in::Voice, in::Eos>;

// Throws msgpack::DecodeError with the client-facing text.
InMsg read_py_in_msg(std::span<const std::uint8_t> bytes);
inline InMsg read_py_in_msg(std::string_view bytes) {
  return read_py_in_msg({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
}  // namespace py_module

// The Voice reply: the bytes of a py_module "Voice" message.
void write_voice_msg(std::span<const float> embeddings, std::span<const std::uint64_t> shape,
                     msgpack::Buffer& out);

}  // namespace zorvi::server
