/*
 * Converts the text-to-speech messages to and from MessagePack. Outgoing messages pass through
 * std::visit to the overload for their type, which writes a start with the tag and then name and
 * value pairs. Incoming bytes are decoded against a constant table of variants and fields, and the
 * position found there picks the struct to build.
 */
#include "server/protocol/tts_messages.h"

namespace zorvi::server {
namespace {

using msgpack::FieldDecl;
using msgpack::FieldType;
using msgpack::VariantDecl;

constexpr FieldDecl kTextFields[] = {{"text", FieldType::Text}};
constexpr FieldDecl kVoiceFields[] = {{"embeddings", FieldType::F32List},
                                      {"shape", FieldType::U64List}};
// The position in this table is the number the switch in read_py_in_msg tests: Text 0, Voice 1,
// Eos 2. Reorder the table, the switch and InMsg together.
constexpr VariantDecl kPyInVariants[] = {
    {"Text", kTextFields},
    {"Voice", kVoiceFields},
    {"Eos", {}},
};
constexpr msgpack::MessageKind kPyInMsg{"InMsg", kPyInVariants};

// The number given to write_message_start has to match the pairs written after it: Text passes 3
// for text, start_s and stop_s, Ready passes 0.
struct TtsOutWriter {
  msgpack::Buffer& out;
  void operator()(const tts::out::Text& m) {
    msgpack::write_message_start(out, 3, "Text");
    msgpack::write_str(out, "text");
    msgpack::write_str(out, m.text);
    msgpack::write_str(out, "start_s");
    msgpack::write_f64(out, m.start_s);
    msgpack::write_str(out, "stop_s");
    msgpack::write_f64(out, m.stop_s);
  }
  void operator()(const tts::out::Audio& m) {
    msgpack::write_message_start(out, 1, "Audio");
    msgpack::write_str(out, "pcm");
    msgpack::write_f32_list(out, m.pcm);
  }
  void operator()(const tts::out::OggOpus& m) {
    msgpack::write_message_start(out, 1, "OggOpus");
    msgpack::write_str(out, "data");
    msgpack::write_byte_list(out, m.data);
  }
  void operator()(const tts::out::Error& m) {
    msgpack::write_message_start(out, 1, "Error");
    msgpack::write_str(out, "message");
    msgpack::write_str(out, m.message);
  }
  void operator()(const tts::out::Ready&) { msgpack::write_message_start(out, 0, "Ready"); }
};

}  // namespace

void tts::write_tts_out_msg(const OutMsg& msg, msgpack::Buffer& out) {
  std::visit(TtsOutWriter{out}, msg);
}

py_module::InMsg py_module::read_py_in_msg(std::span<const std::uint8_t> bytes) {
  msgpack::TaggedMessage m = msgpack::read_tagged_message(kPyInMsg, bytes);
  switch (m.variant) {
    case 0:
      // Fields are taken by their position in kTextFields and by the C++ type of its FieldType;
      // changing the table means changing these std::get calls.
      return in::Text{std::move(std::get<std::string>(m.fields[0]))};
    case 1:
      return in::Voice{std::move(std::get<std::vector<float>>(m.fields[0])),
                       std::move(std::get<std::vector<std::uint64_t>>(m.fields[1]))};
    default:
      return in::Eos{};
  }
}

// Writes the names and order of kVoiceFields, so a change to either must be made in both.
void write_voice_msg(std::span<const float> embeddings, std::span<const std::uint64_t> shape,
                     msgpack::Buffer& out) {
  msgpack::write_message_start(out, 2, "Voice");
  msgpack::write_str(out, "embeddings");
  msgpack::write_f32_list(out, embeddings);
  msgpack::write_str(out, "shape");
  msgpack::write_uint_list(out, shape);
}

}  // namespace zorvi::server
