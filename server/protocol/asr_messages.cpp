/*
 * Turns client bytes into InMsg values, and OutMsg values into MessagePack or JSON. Reading goes
 * through the kInMsg table, which gives read_tagged_message the variants and their field types; a
 * switch then moves the decoded field into the matching struct. Writing goes through std::visit
 * with one of two visitors, each holding a reference to the caller's buffer and appending to it.
 * An alternative added to OutMsg needs an overload in both visitors, or the code does not compile.
 */
#include "server/protocol/asr_messages.h"

#include "server/protocol/json_writer.h"

namespace zorvi::server::asr {
namespace {

using msgpack::FieldDecl;
using msgpack::FieldType;
using msgpack::VariantDecl;

constexpr FieldDecl kMarkerFields[] = {{"id", FieldType::I64}};
constexpr FieldDecl kAudioFields[] = {{"pcm", FieldType::F32List}};
constexpr FieldDecl kOggOpusFields[] = {{"data", FieldType::ByteList}};
// The order is a contract: read_asr_in_msg switches on the position in this table, so moving a row
// without its case would build the wrong message.
constexpr VariantDecl kInVariants[] = {
    {"Init", {}},
    {"Marker", kMarkerFields},
    {"Audio", kAudioFields},
    {"OggOpus", kOggOpusFields},
};
constexpr msgpack::MessageKind kInMsg{"InMsg", kInVariants};

struct MsgpackWriter {
  msgpack::Buffer& out;
  void operator()(const out::Word& m) {
    // The number is the count of key and value pairs that follow, here text and start_time, and
    // must change together with them; the variant name is not counted.
    msgpack::write_message_start(out, 2, "Word");
    msgpack::write_str(out, "text");
    msgpack::write_str(out, m.text);
    msgpack::write_str(out, "start_time");
    msgpack::write_f64(out, m.start_time);
  }
  void operator()(const out::EndWord& m) {
    msgpack::write_message_start(out, 1, "EndWord");
    msgpack::write_str(out, "stop_time");
    msgpack::write_f64(out, m.stop_time);
  }
  void operator()(const out::Marker& m) {
    msgpack::write_message_start(out, 1, "Marker");
    msgpack::write_str(out, "id");
    msgpack::write_int(out, m.id);
  }
  void operator()(const out::Step& m) {
    msgpack::write_message_start(out, 3, "Step");
    msgpack::write_str(out, "step_idx");
    msgpack::write_uint(out, m.step_idx);
    msgpack::write_str(out, "prs");
    msgpack::write_f32_list(out, m.prs);
    msgpack::write_str(out, "buffered_pcm");
    msgpack::write_uint(out, m.buffered_pcm);
  }
  void operator()(const out::Error& m) {
    msgpack::write_message_start(out, 1, "Error");
    msgpack::write_str(out, "message");
    msgpack::write_str(out, m.message);
  }
  void operator()(const out::Ready&) { msgpack::write_message_start(out, 0, "Ready"); }
};

struct JsonWriter {
  std::string& out;
  // Leaves the object open; the overload that called it has to push the closing brace.
  void start(std::string_view variant) {
    out += "{\"type\":";
    json::write_string(out, variant);
  }
  // The leading comma is right even for the first field, because start has already written the
  // type member.
  void key(std::string_view name) {
    out.push_back(',');
    json::write_string(out, name);
    out.push_back(':');
  }
  void operator()(const out::Word& m) {
    start("Word");
    key("text");
    json::write_string(out, m.text);
    key("start_time");
    json::write_float(out, m.start_time);
    out.push_back('}');
  }
  void operator()(const out::EndWord& m) {
    start("EndWord");
    key("stop_time");
    json::write_float(out, m.stop_time);
    out.push_back('}');
  }
  void operator()(const out::Marker& m) {
    start("Marker");
    key("id");
    json::write_int(out, m.id);
    out.push_back('}');
  }
  void operator()(const out::Step& m) {
    start("Step");
    key("step_idx");
    json::write_uint(out, m.step_idx);
    key("prs");
    out.push_back('[');
    for (std::size_t i = 0; i < m.prs.size(); ++i) {
      if (i) out.push_back(',');
      json::write_float(out, m.prs[i]);
    }
    out.push_back(']');
    key("buffered_pcm");
    json::write_uint(out, m.buffered_pcm);
    out.push_back('}');
  }
  void operator()(const out::Error& m) {
    start("Error");
    key("message");
    json::write_string(out, m.message);
    out.push_back('}');
  }
  void operator()(const out::Ready&) {
    start("Ready");
    out.push_back('}');
  }
};

}  // namespace

InMsg read_asr_in_msg(std::span<const std::uint8_t> bytes) {
  msgpack::TaggedMessage m = msgpack::read_tagged_message(kInMsg, bytes);
  // Each std::get type must agree with the FieldType in the table row, since std::get throws when
  // the variant holds another alternative.
  switch (m.variant) {
    case 0:
      return in::Init{};
    case 1:
      return in::Marker{std::get<std::int64_t>(m.fields[0])};
    case 2:
      return in::Audio{std::move(std::get<std::vector<float>>(m.fields[0]))};
    default:
      return in::OggOpus{std::move(std::get<std::vector<std::uint8_t>>(m.fields[0]))};
  }
}

void write_asr_out_msg(const OutMsg& msg, msgpack::Buffer& out) {
  std::visit(MsgpackWriter{out}, msg);
}

// An empty span gives `[]`. The array is appended, so text already in `out` stays.
void write_asr_out_msgs_json(std::span<const OutMsg> msgs, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i) out.push_back(',');
    std::visit(JsonWriter{out}, msgs[i]);
  }
  out.push_back(']');
}

}  // namespace zorvi::server::asr
