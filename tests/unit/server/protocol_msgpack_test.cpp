// MessagePack conventions: the primitive forms written and the reader's rules of acceptance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol_hex.h"
#include "server/protocol/asr_messages.h"
#include "server/protocol/msgpack_writer.h"

namespace zorvi::server {
namespace {

using testing::hex;
using testing::norm_hex;
using testing::to_hex;

// Runs one write on a fresh buffer and returns its bytes as hex text. Expected values pass through
// norm_hex so that they can be typed with spaces between bytes; a single byte such as 90 is
// compared directly.
template <class F>
std::string written(F&& f) {
  msgpack::Buffer out;
  f(out);
  return to_hex(out);
}

// The rows sit on both sides of each width limit. Up to 127 the value is its own marker; then CC,
// CD, CE and CF announce 1, 2, 4 and 8 big-endian bytes, so 256 becomes CD 01 00.
TEST(MsgpackWriter, UnsignedShortestForms) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  const Case cases[] = {{0, "00"},
                        {127, "7F"},
                        {128, "CC 80"},
                        {255, "CC FF"},
                        {256, "CD 01 00"},
                        {65535, "CD FF FF"},
                        {65536, "CE 00 01 00 00"},
                        {4294967295u, "CE FF FF FF FF"},
                        {4294967296u, "CF 00 00 00 01 00 00 00 00"}};
  for (const auto& c : cases)
    EXPECT_EQ(written([&](auto& b) { msgpack::write_uint(b, c.value); }), norm_hex(c.bytes))
        << c.value;
}

// Values of zero and above use the unsigned forms, so 200 is CC C8 and not a two-byte signed
// number. Negatives down to -32 fit in the marker; below that the narrowest two's complement width
// is taken. -129 no longer fits 8 bits and becomes D1 FF 7F.
TEST(MsgpackWriter, SignedShortestForms) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  const Case cases[] = {{0, "00"},
                        {200, "CC C8"},
                        {-1, "FF"},
                        {-32, "E0"},
                        {-33, "D0 DF"},
                        {-128, "D0 80"},
                        {-129, "D1 FF 7F"},
                        {-32768, "D1 80 00"},
                        {-32769, "D2 FF FF 7F FF"},
                        {-2147483648LL, "D2 80 00 00 00"},
                        {-2147483649LL, "D3 FF FF FF FF 7F FF FF FF"},
                        {std::numeric_limits<std::int64_t>::max(), "CF 7F FF FF FF FF FF FF FF"}};
  for (const auto& c : cases)
    EXPECT_EQ(written([&](auto& b) { msgpack::write_int(b, c.value); }), norm_hex(c.bytes))
        << c.value;
}

// The width follows the function called and not the value: 1.0 and 0.0 would fit a float or an
// integer exactly, yet write_f64 spends nine bytes on each.
TEST(MsgpackWriter, FloatsAreNeverNarrowed) {
  EXPECT_EQ(written([](auto& b) { msgpack::write_f64(b, 1.0); }),
            norm_hex("CB 3F F0 00 00 00 00 00 00"));
  EXPECT_EQ(written([](auto& b) { msgpack::write_f64(b, 0.0); }),
            norm_hex("CB 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(
      written([](auto& b) { msgpack::write_f64(b, -std::numeric_limits<double>::infinity()); }),
      norm_hex("CB FF F0 00 00 00 00 00 00"));
  // Each sample carries its own CA marker, so two samples take one header byte plus two times five
  // bytes.
  const float pcm[] = {0.0f, -0.5f};
  EXPECT_EQ(written([&](auto& b) { msgpack::write_f32_list(b, pcm); }),
            norm_hex("92 CA 00 00 00 00 CA BF 00 00 00"));
}

// The length picks the header: up to 31 it sits in the marker, then D9, DA and DB carry it in 1, 2
// and 4 bytes.
TEST(MsgpackWriter, TextHeadersByLength) {
  struct Case {
    std::size_t len;
    const char* header;
  };
  const Case cases[] = {{0, "A0"},
                        {31, "BF"},
                        {32, "D9 20"},
                        {255, "D9 FF"},
                        {256, "DA 01 00"},
                        {65535, "DA FF FF"},
                        {65536, "DB 00 01 00 00"}};
  for (const auto& c : cases) {
    msgpack::Buffer out;
    msgpack::write_str(out, std::string(c.len, 'x'));
    auto header = hex(c.header);
    // Has to hold before the slice below, which would run past the end of a buffer shorter than
    // the header.
    ASSERT_EQ(out.size(), header.size() + c.len);
    EXPECT_EQ(to_hex({out.begin(), out.begin() + static_cast<long>(header.size())}), to_hex(header))
        << c.len;
  }
}

// The header must count the bytes after repair: a and 0xff are two bytes going in, but the
// replacement character takes three, so the length is 4 and the marker A4. It counts bytes and not
// characters, hence A2 for a single accented letter.
TEST(MsgpackWriter, TextStaysDecodableUtf8) {
  EXPECT_EQ(written([](auto& b) { msgpack::write_str(b, "a\xff"); }), norm_hex("A4 61 EF BF BD"));
  EXPECT_EQ(written([](auto& b) { msgpack::write_str(b, "\xc3\xa9"); }), norm_hex("A2 C3 A9"));
}

TEST(MsgpackWriter, ArrayHeadersAndByteLists) {
  EXPECT_EQ(written([](auto& b) { msgpack::write_array_header(b, 0); }), "90");
  EXPECT_EQ(written([](auto& b) { msgpack::write_array_header(b, 15); }), "9F");
  EXPECT_EQ(written([](auto& b) { msgpack::write_array_header(b, 16); }), norm_hex("DC 00 10"));
  EXPECT_EQ(written([](auto& b) { msgpack::write_array_header(b, 65535); }), norm_hex("DC FF FF"));
  EXPECT_EQ(written([](auto& b) { msgpack::write_array_header(b, 65536); }),
            norm_hex("DD 00 01 00 00"));
  // Bytes go out as an array of integers, not as a bin value, so those from 0x80 up cost two bytes
  // each. This matches the reader, which refuses bin for the `data` field.
  const std::uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(written([&](auto& b) { msgpack::write_byte_list(b, bytes); }),
            norm_hex("94 00 7F CC 80 CC FF"));
}

TEST(MsgpackWriter, AppendsToWhatTheBufferHolds) {
  // The 0xAB already in the buffer must survive in front of the message; a writer that cleared or
  // overwrote its target would lose it.
  msgpack::Buffer out = {0xAB};
  asr::write_asr_out_msg(asr::out::Ready{}, out);
  EXPECT_EQ(to_hex(out), norm_hex("AB 81 A4 74 79 70 65 A5 52 65 61 64 79"));
}

// Reads with the speech-to-text client kind; returns a short description or "error: <text>".
std::string read(const std::vector<std::uint8_t>& bytes) {
  // Only DecodeError becomes text. Any other exception leaves this function and fails the calling
  // test, so a refusal of the wrong type cannot pass as an expected one.
  try {
    asr::InMsg msg = asr::read_asr_in_msg(bytes);
    if (std::holds_alternative<asr::in::Init>(msg)) return "Init";
    if (auto* m = std::get_if<asr::in::Marker>(&msg)) return "Marker " + std::to_string(m->id);
    if (auto* a = std::get_if<asr::in::Audio>(&msg)) {
      std::string s = "Audio";
      // std::to_string prints six decimals, which is why the tables expect 0.500000 for a sample
      // of 0.5.
      for (float v : a->pcm) s += " " + std::to_string(v);
      return s;
    }
    std::string s = "OggOpus";
    // The last alternative is taken without a check; std::get throws if the message holds
    // something else.
    for (auto b : std::get<asr::in::OggOpus>(msg).data) s += " " + std::to_string(b);
    return s;
  } catch (const msgpack::DecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

// "type" = "Marker" as a map entry.
constexpr const char* kTagMarker = "A4 74 79 70 65 A6 4D 61 72 6B 65 72";
// Holds the tag entry alone, with no map header. A row supplies its own 82 or 83, and that count
// includes the tag.
constexpr const char* kTagInit = "A4 74 79 70 65 A4 49 6E 69 74";

// Decodes each hex fragment on its own and appends the results in order, so a fragment has to
// consist of whole bytes.
std::vector<std::uint8_t> join(std::initializer_list<std::string_view> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) {
    auto b = hex(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A message is a map with a `type` entry in any place, or an array with the tag first. In a map, a
// field is found by name, as text or bin, or by its position, which starts at 0 after leaving out
// the tag. Name and position mean the same field: `id` followed by key 00 is a duplicate. Unknown
// names and positions past the last field are skipped together with their value.
TEST(MsgpackReader, AcceptanceRulesAndRefusalTexts) {
  struct Case {
    // Label printed when a row fails, since the byte lists alone are hard to tell apart.
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Refusals are compared by their full text, so rewording a message in the reader means
    // changing these rows too.
    std::string expected;
  };
  // Integer encodings are not interchangeable. A key may be a one-byte integer, CC or CF, but CD
  // and CE are refused even for 0; a tag may use CD, yet D0 01 is refused. Lengths in the
  // positional errors leave out the tag: 93 01 03 04 reports 2, not 3. Init skips any map body,
  // even keys that Marker would refuse, but as an array it takes no extra element.
  const Case cases[] = {
      {"tag first", join({"82", kTagMarker, "A2 69 64 03"}), "Marker 3"},
      {"tag last", join({"82 A2 69 64 03", kTagMarker}), "Marker 3"},
      {"field key as position", join({"82", kTagMarker, "00 03"}), "Marker 3"},
      {"field key as CC position", join({"82", kTagMarker, "CC 00 03"}), "Marker 3"},
      {"field key as CF position", join({"82", kTagMarker, "CF 00 00 00 00 00 00 00 00 03"}),
       "Marker 3"},
      {"field key as CD refused", join({"82", kTagMarker, "CD 00 00 03"}),
       "error: invalid type: integer `0`, expected field identifier"},
      {"field key as CE refused", join({"82", kTagMarker, "CE 00 00 00 05 03"}),
       "error: invalid type: integer `5`, expected field identifier"},
      {"negative key refused", join({"82", kTagMarker, "FF 03"}),
       "error: invalid type: integer `-1`, expected field identifier"},
      {"nil key refused", join({"82", kTagMarker, "C0 03"}),
       "error: invalid type: unit value, expected field identifier"},
      {"array key refused", join({"82", kTagMarker, "90 03"}),
       "error: invalid type: sequence, expected field identifier"},
      {"position beyond fields ignored", join({"83", kTagMarker, "05 C0 A2 69 64 03"}), "Marker 3"},
      {"unknown key ignored", join({"83", kTagMarker, "A2 69 64 03 A1 78 C0"}), "Marker 3"},
      {"bin key", join({"82", kTagMarker, "C4 02 69 64 03"}), "Marker 3"},
      {"bin type key and bin tag", hex("82 C4 04 74 79 70 65 C4 06 4D 61 72 6B 65 72 A2 69 64 03"),
       "Marker 3"},
      {"key names are case-sensitive", join({"82", kTagMarker, "A2 49 64 03"}),
       "error: missing field `id`"},
      {"duplicate field", join({"83", kTagMarker, "A2 69 64 03 00 04"}),
       "error: duplicate field `id`"},
      {"duplicate tag", join({"82", kTagMarker, kTagMarker}), "error: duplicate field `type`"},
      {"missing tag", hex("81 A2 69 64 03"), "error: missing field `type`"},
      {"empty map", hex("80"), "error: missing field `type`"},
      {"empty array", hex("90"), "error: missing field `type`"},
      {"positional", hex("92 A6 4D 61 72 6B 65 72 03"), "Marker 3"},
      {"positional numeric tag", hex("92 01 03"), "Marker 3"},
      {"numeric tag CD", hex("92 CD 00 01 03"), "Marker 3"},
      {"numeric tag CF", hex("92 CF 00 00 00 00 00 00 00 01 03"), "Marker 3"},
      {"tag D0 01 refused", hex("92 D0 01 03"),
       "error: invalid type: integer `1`, expected variant identifier"},
      {"tag float refused", hex("92 CB 3F F8 00 00 00 00 00 00 03"),
       "error: invalid type: floating point `1.5`, expected variant identifier"},
      {"tag bool refused", hex("91 C3"),
       "error: invalid type: boolean `true`, expected variant identifier"},
      {"tag nil refused", hex("91 C0"),
       "error: invalid type: unit value, expected variant identifier"},
      {"tag map refused", hex("91 80"), "error: invalid type: map, expected variant identifier"},
      {"tag ext refused", hex("91 D4 01 00"),
       "error: invalid type: newtype struct, expected variant identifier"},
      {"tag position too large", hex("91 04"),
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"unknown variant", hex("81 A4 74 79 70 65 A4 69 6E 69 74"),
       "error: unknown variant `init`, expected one of `Init`, `Marker`, `Audio`, `OggOpus`"},
      {"positional extra element", hex("93 01 03 04"),
       "error: invalid length 2, expected 1 element in sequence"},
      {"positional missing element", hex("91 01"),
       "error: invalid length 0, expected struct variant InMsg::Marker with 1 element"},
      {"positional Audio missing", hex("91 02"),
       "error: invalid length 0, expected struct variant InMsg::Audio with 1 element"},
      {"positional Init alone", hex("91 00"), "Init"},
      {"positional Init with extra", hex("92 00 00"),
       "error: invalid length 1, expected 0 elements in sequence"},
      {"Init ignores any body", join({"83", kTagInit, "CD 00 01 C0 90 C0"}), "Init"},
      {"top level integer", hex("05"),
       "error: invalid type: integer `5`, expected internally tagged enum InMsg"},
      {"top level string", hex("A2 68 69"),
       "error: invalid type: string \"hi\", expected internally tagged enum InMsg"},
      {"top level nil", hex("C0"),
       "error: invalid type: unit value, expected internally tagged enum InMsg"},
      {"top level bin", hex("C4 01 00"),
       "error: invalid type: byte array, expected internally tagged enum InMsg"},
      {"empty input", {}, "error: IO error while reading marker: failed to fill whole buffer"},
      {"map shorter than header", join({"82", kTagMarker}),
       "error: IO error while reading marker: failed to fill whole buffer"},
      {"array shorter than header", hex("92 01"),
       "error: IO error while reading marker: failed to fill whole buffer"},
      {"text cut short", hex("82 A4 74 79 70 65 A6 4D 61 72"),
       "error: IO error while reading data: unexpected end of file"},
      {"bin cut short", hex("82 C4 09 74"),
       "error: IO error while reading data: unexpected end of file"},
      {"number cut short", join({"82", kTagMarker, "A2 69 64 CD 01"}),
       "error: IO error while reading data: failed to fill whole buffer"},
      {"length cut short", hex("DC 00"),
       "error: IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", hex("C1"), "error: wrong msgpack marker Reserved"},
      {"reserved marker in ignored value", join({"83", kTagMarker, "A2 69 64 03 A1 78 C1"}),
       "error: wrong msgpack marker Reserved"},
      {"encoding fault before a bad field", join({"83", kTagMarker, "A2 69 64 C0 A1 78 C1"}),
       "error: wrong msgpack marker Reserved"},
      {"bad tag before an encoding fault", hex("82 A4 74 79 70 65 A1 58 A1 78 C1"),
       "error: unknown variant `X`, expected one of `Init`, `Marker`, `Audio`, `OggOpus`"},
      {"missing field after bad entries are checked", join({"83", kTagInit, "A1 78 C0 A1 79 C0"}),
       "Init"},
      {"bad field value before missing field",
       hex("82 A4 74 79 70 65 A5 41 75 64 69 6F A2 69 64 A1 78"), "error: missing field `pcm`"},
      {"trailing bytes ignored", join({"82", kTagMarker, "A2 69 64 03 C1 FF FF"}), "Marker 3"},
  };
  // The order of checks is part of what is compared. A reserved marker in a later entry wins over
  // a wrongly typed `id` before it, so the whole map is decoded before field types are judged. An
  // unknown tag, in contrast, is reported before the bytes after it are looked at. Bytes after a
  // complete message are not read as part of it, so even C1 there does no harm.
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.expected) << c.what;
}

TEST(MsgpackReader, FieldValueRules) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  // Each of the three prefixes is a two-entry map that stops right after the field's key, so the
  // bytes a row adds are exactly that field's value.
  const char* audio = "82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D";
  const char* ogg = "82 A4 74 79 70 65 A7 4F 67 67 4F 70 75 73 A4 64 61 74 61";
  const char* marker = "82 A4 74 79 70 65 A6 4D 61 72 6B 65 72 A2 69 64";
  // Field values are looser about encoding than keys and tags: D0 05 and CD 00 FF are fine for
  // `data`, because only the range 0 to 255 counts. `id` must fit a signed 64-bit integer, so an
  // unsigned value passes up to 7F FF FF FF FF FF FF FF. `pcm` takes integers and both float
  // widths; a double too large for a float becomes an infinity and is not refused. Both lists must
  // be arrays, even though bin could hold the same bytes.
  const Case cases[] = {
      {"id u64 max refused", join({marker, "CF FF FF FF FF FF FF FF FF"}),
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {"id i64 max", join({marker, "CF 7F FF FF FF FF FF FF FF"}), "Marker 9223372036854775807"},
      {"id -1 as D3", join({marker, "D3 FF FF FF FF FF FF FF FF"}), "Marker -1"},
      {"id i64 min", join({marker, "D3 80 00 00 00 00 00 00 00"}), "Marker -9223372036854775808"},
      {"id float refused", join({marker, "CA 3F C0 00 00"}),
       "error: invalid type: floating point `1.5`, expected i64"},
      {"id string refused", join({marker, "A1 33"}),
       "error: invalid type: string \"3\", expected i64"},
      {"pcm f32", join({audio, "92 CA 00 00 00 00 CA 3F 00 00 00"}), "Audio 0.000000 0.500000"},
      {"pcm f64 and integer", join({audio, "92 00 CB 3F E0 00 00 00 00 00 00"}),
       "Audio 0.000000 0.500000"},
      {"pcm negative integers", join({audio, "92 FF D1 FC 18"}), "Audio -1.000000 -1000.000000"},
      {"pcm f64 beyond range",
       join({audio, "92 CB 7F EF FF FF FF FF FF FF CB FF EF FF FF FF FF FF FF"}), "Audio inf -inf"},
      {"pcm bin refused", join({audio, "C4 00"}),
       "error: invalid type: byte array, expected a sequence"},
      {"pcm element string refused", join({audio, "91 A0"}),
       "error: invalid type: string \"\", expected f32"},
      {"pcm element nil refused", join({audio, "91 C0"}),
       "error: invalid type: unit value, expected f32"},
      {"data", join({ogg, "94 4F 67 67 53"}), "OggOpus 79 103 103 83"},
      {"data any integer encoding", join({ogg, "93 CC C8 D0 05 CD 00 FF"}), "OggOpus 200 5 255"},
      {"data bin refused", join({ogg, "C4 04 4F 67 67 53"}),
       "error: invalid type: byte array, expected a sequence"},
      {"data 256 refused", join({ogg, "91 CD 01 00"}),
       "error: invalid value: integer `256`, expected u8"},
      {"data -1 refused", join({ogg, "91 FF"}), "error: invalid value: integer `-1`, expected u8"},
      {"data float refused", join({ogg, "91 CA 00 00 00 00"}),
       "error: invalid type: floating point `0.0`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.expected) << c.what;
}

// NaN does not compare equal to itself, so the samples are examined with isnan and signbit instead
// of through an expected value. The two doubles differ only in the top bit, FF against 7F, and
// that bit has to survive the step down to float.
TEST(MsgpackReader, NaNKeepsItsSignWhenNarrowed) {
  auto msg =
      asr::read_asr_in_msg(join({"82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D",
                                 "92 CB FF F8 00 00 00 00 00 00 CB 7F F8 00 00 00 00 00 00"}));
  const auto& pcm = std::get<asr::in::Audio>(msg).pcm;
  // Guards the two index accesses below.
  ASSERT_EQ(pcm.size(), 2u);
  EXPECT_TRUE(std::isnan(pcm[0]) && std::signbit(pcm[0]));
  EXPECT_TRUE(std::isnan(pcm[1]) && !std::signbit(pcm[1]));
}

// {"type": "Init", "x": <arrays nested `levels` deep in total, the map counted>}.
std::vector<std::uint8_t> nested(int levels, bool as_map) {
  // Init ignores the entry `x`, so if the read fails, the cause is the nesting and not the
  // content.
  auto out = join({"82", kTagInit, "A1 78"});
  // Starts at 1 because the outer map is already the first level: for levels = 3 the loop adds two
  // containers.
  for (int i = 1; i < levels; ++i) {
    // The innermost container is an array in both modes. With levels = 3 and as_map set, the loop
    // emits 81 00 and then 91.
    if (as_map && i + 1 < levels) {
      out.insert(out.end(), {0x81, 0x00});  // {0: ...}
    } else {
      out.push_back(0x91);
    }
  }
  // Fills the innermost array, which announced one element; without it the input would end early
  // and give a different error.
  out.push_back(0x00);
  return out;
}

// 1023 levels pass and 1024 are refused, with arrays and maps counted alike. The values sit in an
// entry that Init ignores, which shows that skipped content is still walked and held to the limit.
TEST(MsgpackReader, DepthLimitCountsLevels) {
  EXPECT_EQ(read(nested(1023, false)), "Init");
  EXPECT_EQ(read(nested(1024, false)), "error: depth limit exceeded");
  EXPECT_EQ(read(nested(1023, true)), "Init");
  EXPECT_EQ(read(nested(1024, true)), "error: depth limit exceeded");
  // The same nesting in the key of an ignored entry.
  auto in_key = [](int levels) {
    auto out = join({"82", kTagInit});
    // One less than `levels`, because the enclosing map counts as a level here too.
    out.insert(out.end(), static_cast<std::size_t>(levels - 1), 0x91);
    // The zero is the element of the innermost array and ends the key; C0 is the value that
    // belongs to that key.
    out.insert(out.end(), {0x00, 0xC0});
    return out;
  };
  EXPECT_EQ(read(in_key(1023)), "Init");
  EXPECT_EQ(read(in_key(1024)), "error: depth limit exceeded");
  // Width is not depth: many siblings at level 2 are fine.
  auto wide = join({"82", kTagInit, "A1 78 DC 07 D0"});
  // The count must match the announced length, 07 D0, which is 2000. Since that is above the limit
  // of 1023, a depth counter that was not lowered on leaving each small array would refuse this
  // input.
  for (int i = 0; i < 2000; ++i) wide.insert(wide.end(), {0x91, 0x00});
  EXPECT_EQ(read(wide), "Init");
}

// The announced counts are 4294967295, far more than the input holds. The reader has to fail at
// the first missing byte and must not size anything from the header: reserving that many floats
// for `pcm` would ask for about 16 GiB.
TEST(MsgpackReader, HugeAnnouncedLengthsFailWithoutAllocating) {
  EXPECT_EQ(read(hex("DD FF FF FF FF 00")),
            "error: IO error while reading marker: failed to fill whole buffer");
  // A text length is checked against the remaining input, so the error concerns its data, whereas
  // the array above fails at the marker of its next element.
  EXPECT_EQ(read(hex("DB FF FF FF FF 00")),
            "error: IO error while reading data: unexpected end of file");
  EXPECT_EQ(read(join({"82 A4 74 79 70 65 A5 41 75 64 69 6F A3 70 63 6D DD FF FF FF FF"})),
            "error: IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace zorvi::server
