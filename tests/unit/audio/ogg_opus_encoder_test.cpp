/*
 * Checks the encoder's Ogg Opus stream at two levels. The first tests read pages back with
 * parse_ogg_page and compare headers, sequence numbers, granules and the count of samples still
 * queued with worked values. The EncoderPeers fixture then writes a whole stream to a scratch
 * file, and command-line tools judge that file. In both, header_data() supplies pages 0 and 1 and
 * encode() carries on from page 2, so a playable stream is the header bytes followed by the
 * results of encode() in call order.
 */
#include "audio/ogg_opus_encoder.h"

#include <gtest/gtest.h>

#include "audio/audio_error.h"
#include "audio/ogg_pager.h"
#include "tests/unit/audio/test_support.h"

namespace zorvi::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes its own copy because parse_ogg_page removes each page it reads from the buffer. Leftover
// bytes fail the test without stopping it, so the pages already read are still returned for the
// caller's checks.
std::vector<OggPage> parse_all(Bytes bytes) {
  std::vector<OggPage> pages;
  while (auto page = parse_ogg_page(bytes)) pages.push_back(std::move(*page));
  EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes left after the last page";
  return pages;
}

TEST(OggOpusEncoder, HeaderPagesAreExact) {
  OggOpusEncoder encoder(24000);
  const Bytes& header = encoder.header_data();
  // The first page takes 27 header bytes, 1 lacing value and a 19-byte packet, 47 in all; the
  // second takes 27 + 1 + 27 = 55. Together they make 102.
  ASSERT_EQ(header.size(), 102u);
  const auto pages = parse_all(header);
  ASSERT_EQ(pages.size(), 2u);

  // After the magic come version 1 and one channel, then little-endian fields: pre-skip 0x0F00 =
  // 3840 and rate 0xBB80 = 48000. The rate field holds 48000 although the encoder was built for
  // 24000.
  const Bytes opus_head = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 1,
                           0x00, 0x0F, 0x80, 0xBB, 0,   0,   0,   0,   0};
  // The vendor string has a 4-byte little-endian length, here 11, and is followed by a comment
  // count of zero.
  const Bytes opus_tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 11,  0, 0, 0, 'V', 'a',
                           'r', 'n', 'o', 'k', 'Z', 'o', 'r', 'v', 'i', 0, 0, 0, 0};
  struct Expected {
    std::uint8_t header_type;
    std::uint32_t sequence;
    const Bytes& packet;
  };
  // Type 0x02 marks the beginning of the stream and belongs on the first page alone.
  const Expected expected[] = {{0x02, 0, opus_head}, {0x00, 1, opus_tags}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pages[i].header_type, expected[i].header_type) << i;
    EXPECT_EQ(pages[i].granule_position, 0u) << i;
    EXPECT_EQ(pages[i].serial, 42u) << i;
    EXPECT_EQ(pages[i].sequence, expected[i].sequence) << i;
    EXPECT_EQ(pages[i].segments, std::vector<Bytes>{expected[i].packet}) << i;
  }
  EXPECT_EQ(header[26], 1) << "47-byte first page: one segment";

  // A second encoder must give identical bytes, so nothing that differs between instances, such as
  // a random serial, may enter the header.
  OggOpusEncoder other(24000);
  EXPECT_EQ(other.header_data(), header);
}

// At 24 kHz a frame is 960 input samples, or 1920 granule units of 48 kHz. With 2500 samples, two
// frames come out at granules 1920 and 3840 and 580 samples stay queued; the next 380 complete a
// frame that ends at 5760.
TEST(OggOpusEncoder, OnePagePerWholeFrame) {
  struct Call {
    std::size_t samples;
    std::vector<std::uint32_t> sequences;  // of the pages this call returns
    std::vector<std::uint64_t> granules;
    std::size_t queued_after;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"959 then 1", {{959, {}, {}, 959}, {1, {2}, {1920}, 0}}},
      {"1920", {{1920, {2, 3}, {1920, 3840}, 0}}},
      {"empty", {{0, {}, {}, 0}}},
      {"2500 keeps 580", {{2500, {2, 3}, {1920, 3840}, 580}, {380, {4}, {5760}, 0}}},
      {"many calls carry on", {{1920, {2, 3}, {1920, 3840}, 0}, {1920, {4, 5}, {5760, 7680}, 0}}},
  };
  for (const Case& c : cases) {
    OggOpusEncoder encoder(24000);
    // Successive calls take adjoining parts of one tone, and the encoder lives for the whole case,
    // so queue, sequence and granule carry over between calls.
    std::size_t offset = 0;
    const auto tone = test::sine(300, 24000, 10000);
    for (const Call& call : c.calls) {
      const Bytes out = encoder.encode(std::span(tone).subspan(offset, call.samples));
      offset += call.samples;
      const auto pages = parse_all(out);
      ASSERT_EQ(pages.size(), call.sequences.size()) << c.name;
      for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].sequence, call.sequences[i]) << c.name;
        EXPECT_EQ(pages[i].granule_position, call.granules[i]) << c.name;
        EXPECT_EQ(pages[i].serial, 42u) << c.name;
        EXPECT_EQ(pages[i].header_type, 0) << c.name;
        // Exactly one packet: every lacing value but the last is 255.
        ASSERT_FALSE(pages[i].segments.empty());
        // Written as s + 1 < size so that the last segment is left to the check below the loop. A
        // short segment before the last would end the packet early and start a second one.
        for (std::size_t s = 0; s + 1 < pages[i].segments.size(); ++s) {
          EXPECT_EQ(pages[i].segments[s].size(), 255u) << c.name;
        }
        EXPECT_LT(pages[i].segments.back().size(), 255u) << c.name;
      }
      EXPECT_EQ(encoder.queued_samples(), call.queued_after) << c.name;
    }
  }
}

// The frame stays at 960 input samples whatever the rate, so its duration varies: 960 samples at
// 16 kHz last 60 ms, which is 960 * 48000 / 16000 = 2880 granule units.
TEST(OggOpusEncoder, GranuleCountsIn48kUnits) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t first_granule;
  };
  for (const Case& c : {Case{48000, 960}, Case{16000, 2880}, Case{8000, 5760}}) {
    OggOpusEncoder encoder(c.rate);
    const auto pages = parse_all(encoder.encode(std::vector<float>(960, 0.1f)));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].granule_position, c.first_granule) << c.rate;
  }
}

// The constructor itself must throw, before there is an encoder to feed.
TEST(OggOpusEncoder, RefusesARateLibopusDoesNotTake) {
  try {
    OggOpusEncoder encoder(44100);
    ADD_FAILURE() << "44100 Hz accepted";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::Opus);
    EXPECT_EQ(e.message(), "opus_encoder_create: invalid argument");
  }
}

// Independent tools read our stream: two seconds of a tone, as a producer sends it.
class EncoderPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    OggOpusEncoder encoder(24000);
    Bytes stream = encoder.header_data();
    const auto tone = test::sine(440, 24000, 48000);
    // 48000 samples divide into 25 calls of 1920, two frames each. The length must stay a multiple
    // of 1920: subspan may not reach past the end, and a partial frame would stay queued and be
    // missing from the file.
    for (std::size_t i = 0; i < tone.size(); i += 1920) {
      const Bytes pages = encoder.encode(std::span(tone).subspan(i, 1920));
      stream.insert(stream.end(), pages.begin(), pages.end());
    }
    path_ = dir_ / "tone.opus";
    test::write_bytes(path_, stream);
  }

  // Lines of a tool's report that warn or complain, except about the missing end of stream,
  // which our streams never write.
  static std::vector<std::string> complaints(const std::string& output) {
    // The last line may lack a newline; its end is then the end of the output, and start moves
    // past it to finish the loop.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      // "rror" matches both "Error" and "error".
      const bool complains = line.find("WARNING") != std::string::npos ||
                             line.find("ERROR") != std::string::npos ||
                             line.find("rror") != std::string::npos;
      const bool about_eos =
          line.find("end-of-stream") != std::string::npos || line.find("EOS") != std::string::npos;
      if (complains && !about_eos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own folder and
  // freshly encoded stream.
  test::ScratchDir dir_;
  std::filesystem::path path_;
};

TEST_F(EncoderPeers, OpusinfoAcceptsTheStream) {
  const auto r = test::run_command("opusinfo " + test::quoted(path_));
  EXPECT_EQ(complaints(r.output), std::vector<std::string>{}) << r.output;
  // An empty complaint list would also result if the tool printed nothing, so these lines show
  // that it did read the stream. Serial 42 appears as hexadecimal 2a.
  EXPECT_NE(r.output.find("Channels: 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Pre-skip: 3840"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Encoded with VarnokZorvi"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("serial: 0000002a"), std::string::npos) << r.output;
  // 960 samples at 24 kHz last 40 ms; equal maximum, average and minimum mean that all packets
  // have that length.
  EXPECT_NE(r.output.find("Packet duration:   40.0ms (max),   40.0ms (avg),   40.0ms (min)"),
            std::string::npos)
      << r.output;
}

TEST_F(EncoderPeers, OgginfoAcceptsTheStream) {
  const auto r = test::run_command("ogginfo " + test::quoted(path_));
  EXPECT_EQ(complaints(r.output), std::vector<std::string>{}) << r.output;
  EXPECT_NE(r.output.find("serial: 0000002a): type Opus"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Vendor: VarnokZorvi"), std::string::npos) << r.output;
}

TEST_F(EncoderPeers, OpusdecAndFfprobeGiveTheDuration) {
  // 50 frames of 960 samples at 24 kHz end at granule 96000 (48 kHz); the 3840-sample pre-skip
  // leaves 92160 samples at 48 kHz: 1.92 s.
  const auto wav = dir_ / "decoded.wav";
  const auto r = test::run_command("opusdec --quiet --rate 24000 " + test::quoted(path_) + " " +
                                   test::quoted(wav));
  ASSERT_EQ(r.status, 0) << r.output;
  // ffprobe_duration returns -1 when ffprobe fails, which falls outside the tolerance and fails
  // the check.
  EXPECT_NEAR(test::ffprobe_duration(wav), 1.92, 0.001);

  // ffprobe's container duration is the last granule (2 s); decoding drops the pre-skip.
  EXPECT_NEAR(test::ffprobe_duration(path_), 2.0, 0.001);
  const auto ffmpeg_wav = dir_ / "ffmpeg.wav";
  const auto f = test::run_command("ffmpeg -v error -i " + test::quoted(path_) + " -ar 48000 " +
                                   test::quoted(ffmpeg_wav));
  ASSERT_EQ(f.status, 0) << f.output;
  EXPECT_NEAR(test::ffprobe_duration(ffmpeg_wav), 1.92, 0.001);

  const auto probe = test::run_command(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
      test::quoted(path_));
  // run_command merges standard error into the output, so the exact comparison also fails on any
  // error message from ffprobe.
  EXPECT_EQ(probe.output, "opus,48000,1\n");
}

}  // namespace
}  // namespace zorvi::audio
