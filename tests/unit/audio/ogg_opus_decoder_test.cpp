#include "audio/ogg_opus_decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <random>

#include "audio/audio_error.h"
#include "audio/ogg_opus_encoder.h"
#include "audio/ogg_page_writer.h"
#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header pages and `pages` audio pages of one 960-sample packet each, page by page.
struct EncodedStream {
  Bytes header;
  std::vector<Bytes> pages;
};

EncodedStream encode_pages(std::size_t pages) {
  OggOpusEncoder encoder(24000);
  EncodedStream s{encoder.header_data(), {}};
  const auto tone = test::sine(500, 24000, pages * 960);
  for (std::size_t i = 0; i < pages; ++i)
    s.pages.push_back(encoder.encode(std::span(tone).subspan(i * 960, 960)));
  return s;
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Samples a call hands out (0 for nothing).
std::size_t decoded(OggOpusDecoder& d, std::span<const std::uint8_t> bytes) {
  auto out = d.decode(bytes);
  return out ? out->size() : 0;
}

TEST(OggOpusDecoder, HandsOutBlocksOfAtLeastMinSamples) {
  const EncodedStream s = encode_pages(7);
  OggOpusDecoder d(24000, 1920);
  EXPECT_EQ(decoded(d, s.header), 0u);
  EXPECT_EQ(decoded(d, s.pages[0]), 0u);
  EXPECT_EQ(d.held_samples(), 960u);
  EXPECT_EQ(decoded(d, s.pages[1]), 1920u);
  EXPECT_EQ(decoded(d, s.pages[2]), 0u);
  // Five pages in one message come out at once, with the one held before.
  EXPECT_EQ(decoded(d, join({s.pages[3], s.pages[4], s.pages[5], s.pages[6]})), 4 * 960u + 960u);
}

TEST(OggOpusDecoder, HeaderAndFivePagesInOneMessage) {
  const EncodedStream s = encode_pages(5);
  OggOpusDecoder d(24000, 1920);
  EXPECT_EQ(decoded(d, join({s.header, join(s.pages)})), 4800u);
}

TEST(OggOpusDecoder, WaitsForTheRestOfASplitPage) {
  const EncodedStream s = encode_pages(2);
  OggOpusDecoder d(24000, 1920);
  EXPECT_EQ(decoded(d, s.header), 0u);
  const Bytes two = join(s.pages);
  const std::size_t cut = s.pages[0].size() + s.pages[1].size() / 2;
  EXPECT_EQ(decoded(d, std::span(two).first(cut)), 0u);
  EXPECT_EQ(d.held_samples(), 960u);
  EXPECT_EQ(decoded(d, std::span(two).subspan(cut)), 1920u);
}

TEST(OggOpusDecoder, SkipsHeaderPacketsInTheMiddle) {
  const EncodedStream s = encode_pages(4);
  const Bytes with_tags =
      join({s.header, s.pages[0], s.header, s.pages[1], s.pages[2], s.header, s.pages[3]});
  OggOpusDecoder plain(24000, 1920), tagged(24000, 1920);
  auto a = plain.decode(join({s.header, join(s.pages)}));
  ASSERT_TRUE(a);
  const std::vector<float> expected(a->begin(), a->end());
  auto b = tagged.decode(with_tags);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<float>(b->begin(), b->end()), expected);
}

TEST(OggOpusDecoder, MoreThanTheBufferFailsWithBufferTooSmall) {
  struct Case {
    std::size_t min_samples;
    std::size_t pages;
    std::size_t held;  // what the next call hands out: the packets that fitted
  };
  // 5 s + 1920 is exactly 127 packets, so the 128th finds no room at all; with 1000 the 127th
  // finds 40 samples of room and libopus refuses it.
  for (const Case& c : {Case{1920, 128, 127 * 960}, Case{1000, 127, 126 * 960}}) {
    const EncodedStream s = encode_pages(c.pages);
    OggOpusDecoder d(24000, c.min_samples);
    try {
      d.decode(join({s.header, join(s.pages)}));
      ADD_FAILURE() << "no error with " << c.min_samples;
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::Opus);
      EXPECT_EQ(e.message(),
                std::string("opus_decode_float: ") + opus_strerror(OPUS_BUFFER_TOO_SMALL));
    }
    EXPECT_EQ(decoded(d, {}), c.held) << c.min_samples;
    // The decoder goes on with the next bytes.
    EXPECT_EQ(decoded(d, join({s.pages[0], s.pages[1]})), 1920u);
  }
}

TEST(OggOpusDecoder, EmptyPacketConcealsOnePacket) {
  // A 48 kHz decoder turns each 960-sample (24 kHz) packet into 1920 samples, so the length
  // concealed tells whether the previous packet's duration was used.
  const EncodedStream s = encode_pages(2);
  OggPageWriter writer;
  Bytes empty_page;
  writer.write_packet(empty_page, 7, 0, {});
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::size_t samples;
  };
  const Case cases[] = {
      {"no packet before: 960", {s.header, empty_page}, 960},
      {"after a 1920-sample packet", {s.header, s.pages[0], empty_page}, 1920 + 1920},
      {"two in a row", {s.header, s.pages[0], empty_page, empty_page, s.pages[1]}, 4 * 1920},
  };
  for (const Case& c : cases) {
    OggOpusDecoder d(48000, 100000);
    for (const auto& m : c.messages) EXPECT_EQ(decoded(d, m), 0u) << c.name;
    EXPECT_EQ(d.held_samples(), c.samples) << c.name;
  }
}

TEST(OggOpusDecoder, CorruptPacketIsLostAndDecodingGoesOn) {
  const EncodedStream s = encode_pages(3);
  OggPageWriter writer;
  Bytes bad;
  // TOC byte of code 3 with a frame count of 0: libopus refuses the packet.
  const Bytes corrupt = {0x03, 0x00};
  writer.write_packet(bad, 42, 0, corrupt);
  OggOpusDecoder d(24000, 1920);
  EXPECT_EQ(decoded(d, join({s.header, s.pages[0]})), 0u);
  try {
    d.decode(join({bad, s.pages[1], s.pages[2]}));
    ADD_FAILURE() << "corrupt packet accepted";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::Opus);
    EXPECT_EQ(e.message().rfind("opus_decode_float: ", 0), 0u) << e.message();
  }
  // The pages after the bad one were queued; the next call decodes them.
  EXPECT_EQ(decoded(d, {}), 3 * 960u);
}

TEST(OggOpusDecoder, PageErrorsRepeatOnEveryCall) {
  OggOpusDecoder d(24000, 1920);
  const Bytes junk = {'O', 'g', 'g', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int call = 0; call < 3; ++call) {
    try {
      d.decode(call == 0 ? junk : encode_pages(1).header);
      ADD_FAILURE() << "call " << call;
    } catch (const AudioError& e) {
      EXPECT_EQ(e.message(), "unexpected ogg capture pattern [79, 103, 103, 0]");
    }
  }
}

// Streams from independent encoders, fed in chunks cut at random byte boundaries, decode to the
// same samples as when fed whole, and to the length their last granule position announces.
class ForeignStreams : public ::testing::TestWithParam<const char*> {};

TEST_P(ForeignStreams, DecodeInRandomChunks) {
  test::ScratchDir dir;
  const auto wav = dir / "tone.wav";
  const auto opus = dir / "tone.opus";
  test::make_fixture("sox -n -r 24000 -c 1 -b 16 " + test::quoted(wav) +
                     " synth 3.1 sine 440 vol 0.5");
  const std::string encoder = GetParam();
  if (encoder == "opusenc") {
    test::make_fixture("opusenc --quiet " + test::quoted(wav) + " " + test::quoted(opus));
  } else {
    test::make_fixture("ffmpeg -v error -i " + test::quoted(wav) + " -c:a libopus -b:a 48k " +
                       test::quoted(opus));
  }
  const Bytes stream = test::read_bytes(opus);
  ASSERT_GT(stream.size(), 1000u);

  Bytes scan = stream;
  std::uint64_t last_granule = 0;
  while (auto page = parse_ogg_page(scan)) last_granule = page->granule_position;
  ASSERT_TRUE(scan.empty());

  auto decode_all = [](const Bytes& bytes, std::mt19937* rng) {
    OggOpusDecoder d(24000, 1920);
    std::vector<float> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t n =
          rng ? std::uniform_int_distribution<std::size_t>(1, 3000)(*rng) : bytes.size();
      n = std::min(n, bytes.size() - pos);
      if (auto got = d.decode(std::span(bytes).subspan(pos, n))) {
        EXPECT_GE(got->size(), 1920u);
        out.insert(out.end(), got->begin(), got->end());
      }
      pos += n;
    }
    return std::pair(out, d.held_samples());
  };
  const auto [whole, whole_held] = decode_all(stream, nullptr);
  std::mt19937 rng(12345);
  for (int round = 0; round < 3; ++round) {
    const auto [chunked, held] = decode_all(stream, &rng);
    ASSERT_EQ(chunked.size() + held, whole.size() + whole_held) << "round " << round;
    ASSERT_TRUE(std::equal(chunked.begin(), chunked.end(), whole.begin())) << "round " << round;
  }
  // The pre-skip is kept, so every packet's samples come out: at least the last granule (48 kHz
  // units) at 24 kHz, and less than one 20 ms packet more.
  const std::size_t total = whole.size() + whole_held;
  EXPECT_GE(total, last_granule / 2);
  EXPECT_LT(total, last_granule / 2 + 480) << total - last_granule / 2;
  EXPECT_GT(total, 3 * 24000u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, ForeignStreams, ::testing::Values("opusenc", "ffmpeg"));

}  // namespace
}  // namespace zorvi::audio

namespace zorvi::audio {
namespace {

// A damaged stream gives samples or an AudioError on each call, never a crash, and the decoder
// stays usable for the next call.
TEST(OggOpusDecoder, DamagedStreamsFailCleanly) {
  const EncodedStream s = encode_pages(20);
  const Bytes good = join({s.header, join(s.pages)});
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    Bytes bad = good;
    const int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = std::uint8_t(rng());
    OggOpusDecoder d(24000, 1920);
    std::size_t pos = 0;
    while (pos < bad.size()) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 500, bad.size() - pos);
      try {
        d.decode(std::span(bad).subspan(pos, n));
      } catch (const AudioError&) {
      }
      pos += n;
    }
    EXPECT_LE(d.held_samples(), 5 * 24000u + 1920u);
  }
}

}  // namespace
}  // namespace zorvi::audio
