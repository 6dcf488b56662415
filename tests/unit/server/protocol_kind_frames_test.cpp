// Kind-byte frames: kinds and their names, the split of a message, the server's frames and
// the Codes payload, all on bytes in memory.
#include <gtest/gtest.h>

#include <string>

#include "server/protocol/kind_frames.h"

namespace zorvi::server {
namespace {

using namespace std::string_literals;

TEST(KindFrames, EveryByteHasItsKindOrTheLookupError) {
  // Indexed by the kind byte itself, so the order of this list is the wire numbering.
  const char* names[] = {"Handshake", "Audio", "Text",        "Control", "Metadata",
                         "Error",     "Ping",  "ColoredText", "Image",   "Codes"};
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    auto kind = msg_type_of(static_cast<std::uint8_t>(byte));
    if (byte < 10) {
      ASSERT_TRUE(kind.has_value()) << byte;
      EXPECT_EQ(static_cast<int>(*kind), byte);
      EXPECT_EQ(msg_type_name(*kind), names[byte]);
    } else {
      EXPECT_FALSE(kind.has_value()) << byte;
      EXPECT_EQ(unexpected_msg_type(static_cast<std::uint8_t>(byte)).message(),
                "unexpected msg type " + std::to_string(byte));
    }
  }
}

TEST(KindFrames, SplitTakesByteZeroAndTheRest) {
  struct Case {
    std::string message;
    int kind_byte;  // -1: no frame
    std::string payload;
  };
  // Literals holding a zero byte need the s suffix, or the text would end at that zero. Splitting
  // does not judge the kind: 10 and 200 come back as frames, and only an empty message yields
  // none.
  const Case cases[] = {
      {"", -1, ""},
      {"\x01", 1, ""},                    // an Audio frame with nothing in it
      {"\x01OggS\x00"s, 1, "OggS\x00"s},  // payload kept byte for byte, zeros too
      {"\x02hello", 2, "hello"},
      {"\x0a", 10, ""},  // not a kind: the caller decides
      {"\xc8xyz", 200, "xyz"},
      {"\x00\x00"s, 0, "\x00"s},
  };
  for (const auto& c : cases) {
    auto frame = split_kind_frame(c.message);
    if (c.kind_byte < 0) {
      EXPECT_FALSE(frame.has_value());
      continue;
    }
    // Stops the test before the dereferences below, which need a frame to be present.
    ASSERT_TRUE(frame.has_value()) << ::testing::PrintToString(c.message);
    EXPECT_EQ(frame->kind_byte, c.kind_byte);
    EXPECT_EQ(std::string(frame->payload), c.payload);
  }
}

TEST(KindFrames, ServerFramesAreExactBytes) {
  struct Case {
    std::string frame;
    std::string bytes;
  };
  // The handshake is kind byte 0 followed by eight zero bytes. Empty text or audio still produces
  // a one-byte frame, so the kind is there even without a payload.
  const Case cases[] = {
      {handshake_frame(), std::string(9, '\0')},
      {ping_frame(), "\x06"},
      {text_frame(""), "\x02"},
      {text_frame(" w\xc3\xb6rld"), "\x02 w\xc3\xb6rld"},
      {audio_frame(""), "\x01"},
      {audio_frame("OggS\x00\x02"s), "\x01OggS\x00\x02"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.bytes);
}

TEST(KindFrames, CodesAreLittleEndianAndTrailingBytesAreIgnored) {
  struct Case {
    std::string payload;
    std::vector<std::uint32_t> codes;
  };
  // Each code takes four bytes, lowest first: 01 02 03 04 reads as 0x04030201. A remainder of one
  // to three bytes is dropped without an error, so a payload shorter than four bytes gives an
  // empty list.
  const Case cases[] = {
      {"", {}},
      {"\x01", {}},
      {"\x01\x02\x03", {}},
      {"\x01\x00\x00\x00"s, {1}},
      {"\xff\xff\xff\xff", {0xffffffffu}},
      {"\x01\x02\x03\x04\x80\x00\x00\x00\x09"s, {0x04030201u, 0x80u}},  // 9 bytes: two codes
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_codes(c.payload), c.codes) << ::testing::PrintToString(c.payload);
}

}  // namespace
}  // namespace zorvi::server
