// Drives the client message codecs from outside, for checks against other MessagePack peers.
//
//   msgpack_roundtrip write      writes a fixed series of server messages to stdout, back to back
//   msgpack_roundtrip read asr   decodes speech-to-text client messages from stdin
//   msgpack_roundtrip read py    decodes Python text-to-speech client messages from stdin
//
// Input to "read" is a series of frames, each a 4-byte big-endian length and that many bytes of
// one message. Each message is printed on its own line as one JSON object:
// {"type": ..., fields...}, or {"error": text}.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/asr_messages.h"
#include "server/protocol/json_writer.h"
#include "server/protocol/tts_messages.h"

namespace {

using namespace zorvi::server;

// Messages are appended to one buffer with no length prefixes, so this output is not in the framed
// form that "read" takes. A peer has to find each boundary by decoding, and the order here is the
// order it sees.
void write_series(msgpack::Buffer& out) {
  // The values sit on both sides of MessagePack size limits: 4294967296 is one more than 32 bits
  // can hold. The lowest 64-bit integer is written as a subtraction because 9223372036854775808
  // does not fit a long long literal.
  const asr::OutMsg asr_msgs[] = {
      asr::out::Word{"hello", 0.48},
      asr::out::EndWord{0.96},
      asr::out::Marker{-2},
      asr::out::Marker{-9223372036854775807LL - 1},
      asr::out::Step{12, {0.25f, 0.5f}, 1920},
      asr::out::Step{4294967296ULL, {}, 0},
      asr::out::Error{"no free channels"},
      asr::out::Ready{},
  };
  for (const auto& m : asr_msgs) asr::write_asr_out_msg(m, out);
  // 300 bytes is past the 255 that an 8-bit length can hold. The cast wraps, so byte 256 is 0
  // again and the last byte is 43.
  std::vector<std::uint8_t> ogg(300);
  for (std::size_t i = 0; i < ogg.size(); ++i) ogg[i] = static_cast<std::uint8_t>(i);
  // The 70000-character error is past the 65535 limit of a 16-bit length. The text mixes a
  // two-byte UTF-8 character with quotes.
  const tts::OutMsg tts_msgs[] = {
      tts::out::Text{"h\xc3\xa9llo \"q\"", 0.08, 0.4},
      tts::out::Audio{std::vector<float>(1920, -0.5f)},
      tts::out::OggOpus{ogg},
      tts::out::Error{std::string(70000, 'e')},
      tts::out::Ready{},
  };
  for (const auto& m : tts_msgs) tts::write_tts_out_msg(m, out);
  const float embeddings[] = {0.5f, -1.0f};
  // In their shortest MessagePack forms, 300, 70000 and 5000000000 need 16, 32 and 64 bits, while
  // 1 and 2 fit in the type byte.
  const std::uint64_t shape[] = {1, 2, 300, 70000, 5000000000ULL};
  write_voice_msg(embeddings, shape, out);
}

// The comma goes before each element except the first, so an empty vector gives [].
void float_list(std::string& out, const std::vector<float>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    json::write_float(out, static_cast<double>(values[i]));  // exact, for comparison
  }
  out.push_back(']');
}

template <class T>
void uint_list(std::string& out, const std::vector<T>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    json::write_uint(out, values[i]);
  }
  out.push_back(']');
}

// Branches with fields leave the object open, and the final return closes it. The last branch
// assumes OggOpus: with a further alternative in the variant, std::get would throw
// std::bad_variant_access, which main does not catch.
std::string describe(const asr::InMsg& msg) {
  std::string out;
  if (std::holds_alternative<asr::in::Init>(msg)) return R"({"type":"Init"})";
  if (auto* m = std::get_if<asr::in::Marker>(&msg)) {
    out = R"({"type":"Marker","id":)";
    json::write_int(out, m->id);
  } else if (auto* a = std::get_if<asr::in::Audio>(&msg)) {
    out = R"({"type":"Audio","pcm":)";
    float_list(out, a->pcm);
  } else {
    out = R"({"type":"OggOpus","data":)";
    uint_list(out, std::get<asr::in::OggOpus>(msg).data);
  }
  return out + "}";
}

std::string describe(const py_module::InMsg& msg) {
  std::string out;
  if (std::holds_alternative<py_module::in::Eos>(msg)) return R"({"type":"Eos"})";
  if (auto* t = std::get_if<py_module::in::Text>(&msg)) {
    out = R"({"type":"Text","text":)";
    json::write_string(out, t->text);
  } else {
    const auto& v = std::get<py_module::in::Voice>(msg);
    out = R"({"type":"Voice","embeddings":)";
    float_list(out, v.embeddings);
    out += ",\"shape\":";
    uint_list(out, v.shape);
  }
  return out + "}";
}

constexpr const char* kUsage = "usage: msgpack_roundtrip write | read asr | read py\n";

// Writes to stderr, which keeps stdout for results, and returns 2 so that callers can tell bad
// arguments from truncated input, which exits with 1.
int usage(const std::vector<std::string_view>& args) {
  std::cerr << "msgpack_roundtrip: cannot take the arguments";
  for (auto arg : args) std::cerr << ' ' << arg;
  std::cerr << '\n' << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "write") {
    msgpack::Buffer out;
    write_series(out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // The size test comes first, so short-circuiting keeps args[0] and args[1] in range.
  if (args.size() != 2 || args[0] != "read" || (args[1] != "asr" && args[1] != "py"))
    return usage(args);
  // Reads stdin to its end before decoding, so a peer must close the pipe before it gets any
  // output. The views below point into this string.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest = input;
  while (!rest.empty()) {
    if (rest.size() < 4) return std::cerr << "truncated frame header\n", 1;
    // Header bytes 00 00 01 2C give 1, then 1 * 256 + 44 = 300. Without the unsigned cast, bytes
    // from 80 hex up could sign-extend and spoil the length.
    std::size_t len = 0;
    for (int i = 0; i < 4; ++i)
      len = (len << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(4);
    if (rest.size() < len) return std::cerr << "truncated frame\n", 1;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), len);
    // The frame is consumed before decoding, so a message that fails to decode does not stop the
    // ones after it.
    rest.remove_prefix(len);
    try {
      // The reader's return type picks the describe overload. The whole line is built before it is
      // streamed, so a decode error leaves no partial JSON on stdout.
      std::cout << (args[1] == "asr" ? describe(asr::read_asr_in_msg(bytes))
                                     : describe(py_module::read_py_in_msg(bytes)))
                << "\n";
    } catch (const msgpack::DecodeError& e) {
      // A decode error still yields one line for its frame, and the exit code stays 0.
      std::string out = R"({"error":)";
      json::write_string(out, e.what());
      std::cout << out << "}\n";
    }
  }
  return 0;
}
