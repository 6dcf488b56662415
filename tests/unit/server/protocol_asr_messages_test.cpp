// Speech-to-text messages: the worked byte listings, the reader's texts for this kind and the
// JSON array of the batched POST routes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol_hex.h"
#include "server/protocol/asr_messages.h"

namespace zorvi::server::asr {
namespace {

using zorvi::server::testing::hex;
using zorvi::server::testing::norm_hex;
using zorvi::server::testing::to_hex;

// Encodes one message and returns it as spaced uppercase hex, the same form that norm_hex gives to
// the listings.
std::string written(const OutMsg& msg) {
  msgpack::Buffer out;
  write_asr_out_msg(msg, out);
  return to_hex(out);
}

TEST(AsrOutMsg, WorkedByteListings) {
  struct Case {
    OutMsg msg;
    const char* bytes;
  };
  // The first byte is a map header whose low digit counts the entries, the type included: 84 for a
  // Step with three fields. Integers take the shortest form that fits, so 7 is 07, -2 is FE, 1000
  // is CD 03 E8 and -1000 is D1 FC 18. Times are 64-bit floats (CB and eight bytes), while the prs
  // values stay 32-bit (CA and four bytes). An empty prs is still written, as 90.
  const Case cases[] = {
      {out::Ready{}, "81 A4 74 79 70 65 A5 52 65 61 64 79"},
      {out::Word{"hello", 0.48},
       "83 A4 74 79 70 65 A4 57 6F 72 64 A4 74 65 78 74 A5 68 65 6C 6C 6F AA 73 74 61 72 74 5F 74 "
       "69 6D 65 CB "
       "3F DE B8 51 EB 85 1E B8"},
      {out::EndWord{0.96},
       "82 A4 74 79 70 65 A7 45 6E 64 57 6F 72 64 A9 73 74 6F 70 5F 74 69 6D 65 CB 3F EE B8 51 EB "
       "85 1E B8"},
      {out::Marker{7}, "82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 07"},
      {out::Marker{-2}, "82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 FE"},
      {out::Marker{1000}, "82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 CD 03 E8"},
      {out::Marker{-1000}, "82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 D1 FC 18"},
      {out::Step{12, {0.25f, 0.5f}, 1920},
       "84 A4 74 79 70 65 A4 53 74 65 70 A8 73 74 65 70 5F 69 64 78 0C A3 70 72 73 92 CA 3E 80 00 "
       "00 CA 3F 00 "
       "00 00 AC 62 75 66 66 65 72 65 64 5F 70 63 6D CD 07 80"},
      {out::Step{200, {}, 0},
       "84 A4 74 79 70 65 A4 53 74 65 70 A8 73 74 65 70 5F 69 64 78 CC C8 A3 70 72 73 90 AC 62 75 "
       "66 66 65 72 "
       "65 64 5F 70 63 6D 00"},
      {out::Error{"no free channels"},
       "82 A4 74 79 70 65 A5 45 72 72 6F 72 A7 6D 65 73 73 61 67 65 B0 6E 6F 20 66 72 65 65 20 63 "
       "68 61 6E 6E "
       "65 6C 73"},
  };
  // The listings are wrapped at uneven places, so norm_hex evens out their spacing before the
  // strings are compared.
  for (const auto& c : cases) EXPECT_EQ(written(c.msg), norm_hex(c.bytes));
}

// Turns a decoded message, or the DecodeError it caused, into one string so that both tables below
// can hold plain text. An exception of another type is not caught and fails the test.
std::string describe(const std::vector<std::uint8_t>& bytes) {
  try {
    InMsg msg = read_asr_in_msg(bytes);
    if (std::holds_alternative<in::Init>(msg)) return "Init";
    if (auto* m = std::get_if<in::Marker>(&msg)) return "Marker " + std::to_string(m->id);
    if (auto* a = std::get_if<in::Audio>(&msg)) {
      std::string s = "Audio";
      // std::to_string prints six decimals, so 0.5 appears as "0.500000" in the expected texts.
      for (float v : a->pcm) s += " " + std::to_string(v);
      return s;
    }
    return "OggOpus " + to_hex(std::get<in::OggOpus>(msg).data);
  } catch (const msgpack::DecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(AsrInMsg, WorkedClientMessages) {
  struct Case {
    const char* bytes;
    const char* expected;
  };
  // A message may be a map or an array. In a map the type can come after the fields, a field can
  // be named by its index (00 for id), and an unknown key such as "x" is skipped. In an array the
  // variant is given by name or index, so 92 01 03 is Marker 3. Audio samples may be 32-bit
  // floats, 64-bit floats or integers, but OggOpus data must be an array of numbers, not a byte
  // string. An id must fit a signed 64-bit integer: eight FF bytes are refused as unsigned (CF)
  // and read as -1 when signed (D3).
  const Case cases[] = {
      {"81 A4 74 79 70 65 A4 49 6E 69 74", "Init"},
      {"82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D 92 CA 00 00 00 00 CA 3F 00 00 00",
       "Audio 0.000000 0.500000"},
      {"82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D 92 CB 00 00 00 00 00 00 00 00 CB 3F E0 00 "
       "00 00 00 00 00",
       "Audio 0.000000 0.500000"},
      {"82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D 92 00 CA 3F 00 00 00",
       "Audio 0.000000 0.500000"},
      {"82 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73 A4 64 61 74 61 94 4F 67 67 53",
       "OggOpus 4F 67 67 53"},
      {"82 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73 A4 64 61 74 61 C4 04 4F 67 67 53",
       "error: invalid type: byte array, expected a sequence"},
      {"92 A6 4D 61 72 6B 65 72 03", "Marker 3"},
      {"92 01 03", "Marker 3"},
      {"82 A2 69 64 03 A4 74 79 70 65 A6 4D 61 72 6B 65 72", "Marker 3"},
      {"82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 00 03", "Marker 3"},
      {"83 A2 69 64 03 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A1 78 C0", "Marker 3"},
      {"83 A4 74 79 70 65 A6 4D 61 72 6B 65 72 00 03 A1 78 C0", "Marker 3"},
      {"82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 CF FF FF FF FF FF FF FF FF",
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {"82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 D3 FF FF FF FF FF FF FF FF", "Marker -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(hex(c.bytes)), c.expected) << c.bytes;
}

TEST(AsrInMsg, MessageKindificRefusals) {
  struct Case {
    const char* bytes;
    const char* expected;
  };
  // Step is a message the server writes, so the reader does not know it. Variant indexes run from
  // 0 to 3, which makes 9 an invalid value. A repeated field is refused even when its two values
  // are equal, and also when the second is named by index, as 00 is for data. In the array form
  // the variant name is not counted in the length: 91 with only a name has length 0, and Init
  // followed by two values has length 2 where 0 is expected.
  const Case cases[] = {
      {"C3", "invalid type: boolean `true`, expected internally tagged enum InMsg"},
      {"81 A4 74 79 70 65 A4 53 74 65 70",
       "unknown variant `Step`, expected one of `Init`, `Marker`, `Audio`, `OggOpus`"},
      {"91 CC 09", "invalid value: integer `9`, expected variant index 0 <= i < 4"},
      {"81 A4 74 79 70 65 A6 4D 61 72 6B 65 72", "missing field `id`"},
      {"81 A4 74 79 70 65 A5 41 75 64 69 6F", "missing field `pcm`"},
      {"81 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73", "missing field `data`"},
      {"83 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64 01 A2 69 64 02", "duplicate field `id`"},
      {"83 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D 90 A3 70 63 6D 90",
       "duplicate field `pcm`"},
      {"83 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73 A4 64 61 74 61 90 00 90",
       "duplicate field `data`"},
      {"91 A6 4D 61 72 6B 65 72",
       "invalid length 0, expected struct variant InMsg::Marker with 1 element"},
      {"91 A5 41 75 64 69 6F",
       "invalid length 0, expected struct variant InMsg::Audio with 1 element"},
      {"91 A7 4F 67 67 4F 70 75 73",
       "invalid length 0, expected struct variant InMsg::OggOpus with 1 element"},
      {"93 A4 49 6E 69 74 01 02", "invalid length 2, expected 0 elements in sequence"},
  };
  // describe() puts "error: " before the message, so the table holds only the decoder's own text.
  for (const auto& c : cases)
    EXPECT_EQ(describe(hex(c.bytes)), std::string("error: ") + c.expected) << c.bytes;
}

std::string json(std::vector<OutMsg> msgs) {
  std::string out;
  write_asr_out_msgs_json(msgs, out);
  return out;
}

TEST(AsrOutMsgsJson, WorkedList) {
  // The whole list becomes one array in the order given, with the type first in each object. Field
  // names match those of the binary form.
  EXPECT_EQ(
      json({out::Word{"hello", 0.48}, out::EndWord{0.96}, out::Step{12, {0.25f, 0.5f}, 1920},
            out::Marker{-2}, out::Ready{}}),
      R"([{"type":"Word","text":"hello","start_time":0.48},{"type":"EndWord","stop_time":0.96},)"
      R"({"type":"Step","step_idx":12,"prs":[0.25,0.5],"buffered_pcm":1920},{"type":"Marker","id":-2},)"
      R"({"type":"Ready"}])");
  // An empty list still gives a valid JSON array rather than empty text.
  EXPECT_EQ(json({}), "[]");
}

TEST(AsrOutMsgsJson, ValueForms) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    OutMsg msg;
    const char* text;
  };
  const Case cases[] = {
      {out::Word{"a", 2.0}, R"([{"type":"Word","text":"a","start_time":2.0}])"},
      {out::Word{"a", 0.00008}, R"([{"type":"Word","text":"a","start_time":0.00008}])"},
      {out::Word{"a", 0.000008}, R"([{"type":"Word","text":"a","start_time":8e-6}])"},
      {out::Word{"say \"hi\"\nnow", 1.0},
       R"([{"type":"Word","text":"say \"hi\"\nnow","start_time":1.0}])"},
      {out::EndWord{std::numeric_limits<double>::infinity()},
       R"([{"type":"EndWord","stop_time":null}])"},
      {out::Step{0, {0.1f, kNaN}, 0},
       R"([{"type":"Step","step_idx":0,"prs":[0.1,null],"buffered_pcm":0}])"},
      {out::Error{"bad\x1b"}, R"([{"type":"Error","message":"bad\u001b"}])"},
      {out::Marker{std::numeric_limits<std::int64_t>::min()},
       R"([{"type":"Marker","id":-9223372036854775808}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json({c.msg}), c.text);
}

}  // namespace
}  // namespace zorvi::server::asr
