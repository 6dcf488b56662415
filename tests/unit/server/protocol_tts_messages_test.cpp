// Text-to-speech messages: the worked byte listings of the stream messages, the Python module's
// client messages and the Voice reply.
#include <gtest/gtest.h>

#include "protocol_hex.h"
#include "server/protocol/tts_messages.h"

namespace zorvi::server {
namespace {

using testing::hex;
using testing::norm_hex;
using testing::to_hex;

TEST(TtsOutMsg, WorkedByteListings) {
  struct Case {
    tts::OutMsg msg;
    const char* bytes;
  };
  // Samples in `pcm` are written in single precision and the times in double precision, while
  // `data` is an array of integers rather than a binary block. That is why 0xC8, which is above
  // 0x7F, takes two bytes, `CC C8`, while 0x4F takes one.
  const Case cases[] = {
      {tts::out::Ready{}, "81 A4 74 79 70 65 A5 52 65 61 64 79"},
      {tts::out::Text{"hello", 0.08, 0.4},
       "84 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 A5 68 65 6C 6C 6F A7 73 74 61 72 74 5F 73 "
       "CB 3F B4 7A E1 "
       "47 AE 14 7B A6 73 74 6F 70 5F 73 CB 3F D9 99 99 99 99 99 9A"},
      {tts::out::Audio{{0.0f, -0.5f}},
       "82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D 92 CA 00 00 00 00 CA BF 00 00 00"},
      {tts::out::OggOpus{{0x4F, 0x67, 0x67, 0x53, 0x00, 0xC8}},
       "82 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73 A4 64 61 74 61 96 4F 67 67 53 00 CC C8"},
      {tts::out::Error{"x"}, "82 A4 74 79 70 65 A5 45 72 72 6F 72 A7 6D 65 73 73 61 67 65 A1 78"},
  };
  for (const auto& c : cases) {
    // The buffer is new for each case, so the listing must match the whole output of one message.
    msgpack::Buffer out;
    tts::write_tts_out_msg(c.msg, out);
    EXPECT_EQ(to_hex(out), norm_hex(c.bytes));
  }
}

TEST(TtsOutMsg, FullAudioChunkTakesFiveBytesPerSample) {
  msgpack::Buffer out;
  tts::write_tts_out_msg(tts::out::Audio{std::vector<float>(1920, 0.25f)}, out);
  // One byte for the map, 1 + 4 for "type", 1 + 5 for "Audio" and 1 + 3 for "pcm" make 16. Behind
  // it come 3 bytes of array header and, for each sample, a type byte and 4 bytes of float: 16 + 3
  // + 9600 = 9619.
  const std::size_t header = 16;  // map, "type", "Audio", "pcm"
  ASSERT_EQ(out.size(), header + 3 + 5 * 1920);
  // DC marks an array with a 16-bit length, and 0x0780 is 1920.
  EXPECT_EQ(to_hex({out.begin() + header, out.begin() + header + 3}), "DC 07 80");
}

TEST(VoiceReply, WorkedListingAndShapeForms) {
  const float embeddings[] = {0.5f, -1.0f};
  const std::uint64_t shape[] = {1, 2};
  msgpack::Buffer out;
  write_voice_msg(embeddings, shape, out);
  EXPECT_EQ(
      to_hex(out),
      norm_hex("83 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 92 CA 3F 00 "
               "00 00 CA BF 80 00 00 A5 73 68 61 70 65 92 01 02"));
  // 300 does not fit in one byte, so it takes a marker and two bytes: 0x012C = 300. As the last
  // shape entry it ends the message, so the final three bytes are enough to check it.
  const std::uint64_t big[] = {300};
  out.clear();
  write_voice_msg({}, big, out);
  EXPECT_EQ(to_hex({out.end() - 3, out.end()}), "CD 01 2C");
}

// Turns a decoded message or its decode error into one line, so that both outcomes fit the same
// table. Only DecodeError is caught, and std::to_string prints the floats with six decimals.
std::string describe(const std::vector<std::uint8_t>& bytes) {
  try {
    py_module::InMsg msg = py_module::read_py_in_msg(bytes);
    if (auto* t = std::get_if<py_module::in::Text>(&msg)) return "Text " + t->text;
    if (auto* v = std::get_if<py_module::in::Voice>(&msg)) {
      std::string s = "Voice";
      for (float e : v->embeddings) s += " " + std::to_string(e);
      s += " /";
      for (auto d : v->shape) s += " " + std::to_string(d);
      return s;
    }
    // The third alternative is not tested for; whatever is neither Text nor Voice is reported as
    // Eos.
    return "Eos";
  } catch (const msgpack::DecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(PyInMsg, WorkedClientMessagesAndRefusals) {
  struct Case {
    const char* bytes;
    const char* expected;
  };
  // A message may be a map, with its fields in either order, or an array that starts with the
  // variant's name or index: `91 02` is Eos by index. Array fields go by position, and integers
  // are accepted for float embeddings, so `93 01 91 01 ...` yields 1.000000. Map keys may be field
  // numbers too, which makes `00` after a named `embeddings` a duplicate. An unknown map key is
  // skipped, but leftover array elements are an error. The lengths in these errors leave out the
  // tag: `92 01 90` counts as 1.
  const Case cases[] = {
      {"82 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 A2 68 69", "Text hi"},
      {"83 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 92 CA 3F 00 00 00 CA "
       "BF 80 00 00 A5 73 "
       "68 61 70 65 92 01 02",
       "Voice 0.500000 -1.000000 / 1 2"},
      {"83 A4 74 79 70 65 A5 56 6F 69 63 65 A5 73 68 61 70 65 92 01 02 AA 65 6D 62 65 64 64 69 6E "
       "67 73 92 CA 3F 00 "
       "00 00 CA BF 80 00 00",
       "Voice 0.500000 -1.000000 / 1 2"},
      {"93 01 91 01 92 D0 03 CD 01 2C", "Voice 1.000000 / 3 300"},
      {"81 A4 74 79 70 65 A3 45 6F 73", "Eos"},
      {"91 A3 45 6F 73", "Eos"},
      {"91 02", "Eos"},
      {"82 A4 74 79 70 65 A3 45 6F 73 A1 78 C0", "Eos"},
      {"82 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 C4 02 68 69", "Text hi"},
      {"82 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 A2 C3 28",
       "error: invalid value: byte array, expected a string"},
      {"82 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 C4 01 FF",
       "error: invalid value: byte array, expected a string"},
      {"82 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 05",
       "error: invalid type: integer `5`, expected a string"},
      {"83 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 90 A5 73 68 61 70 65 "
       "91 FF",
       "error: invalid value: integer `-1`, expected usize"},
      {"83 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 90 A5 73 68 61 70 65 "
       "91 C2",
       "error: invalid type: boolean `false`, expected usize"},
      {"83 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 90 A5 73 68 61 70 65 "
       "C0",
       "error: invalid type: unit value, expected a sequence"},
      {"82 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 90",
       "error: missing field `shape`"},
      {"82 A4 74 79 70 65 A5 56 6F 69 63 65 A5 73 68 61 70 65 90",
       "error: missing field `embeddings`"},
      {"81 A4 74 79 70 65 A4 54 65 78 74", "error: missing field `text`"},
      {"83 A4 74 79 70 65 A4 54 65 78 74 A4 74 65 78 74 A0 A4 74 65 78 74 A0",
       "error: duplicate field `text`"},
      {"84 A4 74 79 70 65 A5 56 6F 69 63 65 AA 65 6D 62 65 64 64 69 6E 67 73 90 A5 73 68 61 70 65 "
       "90 00 90",
       "error: duplicate field `embeddings`"},
      {"84 A4 74 79 70 65 A5 56 6F 69 63 65 A5 73 68 61 70 65 90 AA 65 6D 62 65 64 64 69 6E 67 73 "
       "90 01 90",
       "error: duplicate field `shape`"},
      {"90 ", "error: missing field `type`"},
      {"A3 45 6F 73", "error: invalid type: string \"Eos\", expected internally tagged enum InMsg"},
      {"81 A4 74 79 70 65 A3 45 4F 53",
       "error: unknown variant `EOS`, expected one of `Text`, `Voice`, `Eos`"},
      {"91 03", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"91 00", "error: invalid length 0, expected struct variant InMsg::Text with 1 element"},
      {"92 01 90", "error: invalid length 1, expected struct variant InMsg::Voice with 2 elements"},
      {"94 01 90 90 90", "error: invalid length 3, expected 2 elements in sequence"},
      {"92 02 C0", "error: invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(hex(c.bytes)), c.expected) << c.bytes;
}

TEST(PyInMsg, VoiceReplyReadsBackAsVoice) {
  // These values are exact in binary and in six decimals, so the text compares without rounding.
  const float embeddings[] = {0.25f, 3.0f, -7.5f};
  const std::uint64_t shape[] = {1, 3};
  msgpack::Buffer out;
  write_voice_msg(embeddings, shape, out);
  EXPECT_EQ(describe(out), "Voice 0.250000 3.000000 -7.500000 / 1 3");
}

}  // namespace
}  // namespace zorvi::server
