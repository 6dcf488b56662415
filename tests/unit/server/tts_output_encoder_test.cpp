/*
 * Feeds samples, words and messages to an OutputEncoder in each of its four formats and checks the
 * exact bytes or the Ogg page structure that comes out. Expected MessagePack bytes come from the
 * protocol's own writer through written(), while Ogg output is cut into pages by pages(), after
 * ogg_opus_data() has unwrapped it where needed. An encoder keeps leftover samples and the page
 * number between calls, so the order of calls within a test matters.
 */
#include "server/tts/output_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "server/protocol/msgpack_reader.h"

namespace zorvi::server {
namespace {

using Bytes = OutputEncoder::Bytes;

constexpr OutputFormat kAllFormats[] = {OutputFormat::Pcm, OutputFormat::PcmMessagePack,
                                        OutputFormat::OggOpus, OutputFormat::OggOpusMessagePack};

bool is_message_pack(OutputFormat f) {
  return f == OutputFormat::PcmMessagePack || f == OutputFormat::OggOpusMessagePack;
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

Bytes written(const tts::OutMsg& msg) {
  Bytes out;
  tts::write_tts_out_msg(msg, out);
  return out;
}

// The `data` of an "OggOpus" message.
Bytes ogg_opus_data(const Bytes& message) {
  static constexpr msgpack::FieldDecl kData[] = {{"data", msgpack::FieldType::ByteList}};
  static constexpr msgpack::VariantDecl kVariants[] = {{"OggOpus", kData}};
  static constexpr msgpack::MessageKind kKind{"OutMsg", kVariants};
  auto m = msgpack::read_tagged_message(kKind, message);
  return std::get<Bytes>(m.fields.at(0));
}

// One Ogg page: its number in the stream and its full length, header included.
struct Page {
  std::uint32_t sequence;
  std::size_t size;
};

// Splits concatenated Ogg pages; fails the test on anything that is not a whole page.
std::vector<Page> pages(const Bytes& bytes) {
  std::vector<Page> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 27u);
    // EXPECT_GE records a failure but carries on, so the break is what keeps the reads below
    // inside the buffer.
    if (bytes.size() - at < 27) break;
    EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 4), "OggS");
    const std::size_t segments = bytes[at + 26];
    std::size_t size = 27 + segments;
    // A page is 27 fixed bytes, one length byte per segment, then the segments. Two segments of
    // 255 and 10 bytes give 27 + 2 + 255 + 10 = 294.
    for (std::size_t s = 0; s < segments; ++s) size += bytes[at + 27 + s];
    EXPECT_LE(at + size, bytes.size());
    std::uint32_t seq = 0;
    // The page number is stored low byte first in bytes 18 to 21, so the loop starts at the
    // highest byte; 02 00 00 00 gives 2.
    for (int k = 3; k >= 0; --k) seq = (seq << 8) | bytes[at + 18 + k];
    out.push_back({seq, size});
    at += size;
  }
  return out;
}

TEST(TtsOutputEncoder, PcmIsLittleEndianFloatsAndNothingElse) {
  OutputEncoder enc(OutputFormat::Pcm);
  EXPECT_EQ(enc.header(), std::nullopt);
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000, each written low byte first. At four bytes a
  // sample, the 1920 samples below take 7680.
  EXPECT_EQ(enc.encode_pcm({1.0f, -2.0f}), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(enc.encode_pcm(std::vector<float>(1920, 0.25f)).size(), 7680u);
  EXPECT_TRUE(enc.encode_pcm({}).empty());
}

TEST(TtsOutputEncoder, PcmMessagePackIsAnAudioMessage) {
  OutputEncoder enc(OutputFormat::PcmMessagePack);
  EXPECT_EQ(enc.header(), std::nullopt);
  const std::vector<float> chunk = tone(1920);
  EXPECT_EQ(enc.encode_pcm(chunk), written(tts::out::Audio{chunk}));
}

TEST(TtsOutputEncoder, OggOpusHeaderThenPagesFromSequenceTwo) {
  OutputEncoder enc(OutputFormat::OggOpus);
  const auto header = enc.header();
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->size(), 102u);
  const auto header_pages = pages(*header);
  ASSERT_EQ(header_pages.size(), 2u);
  EXPECT_EQ(header_pages[0].sequence, 0u);
  EXPECT_EQ(header_pages[1].sequence, 1u);

  // 1920 samples make two packets of 960, each on its own page, numbered on from header pages 0
  // and 1. The next 500 samples are too few and are held back; 460 more complete 960 and give page
  // 4.
  const auto first = pages(enc.encode_pcm(tone(1920)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].sequence, 2u);
  EXPECT_EQ(first[1].sequence, 3u);
  EXPECT_TRUE(enc.encode_pcm(tone(500)).empty());
  const auto next = pages(enc.encode_pcm(tone(460)));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].sequence, 4u);
}

TEST(TtsOutputEncoder, OggOpusMessagePackWrapsHeaderAndEveryChunk) {
  OutputEncoder enc(OutputFormat::OggOpusMessagePack);
  const auto header = enc.header();
  ASSERT_TRUE(header.has_value());
  const Bytes header_data = ogg_opus_data(*header);
  ASSERT_EQ(header_data.size(), 102u);
  EXPECT_EQ(pages(header_data).size(), 2u);

  // Fewer than 960 samples: still a message, with an empty `data`.
  const Bytes partial = enc.encode_pcm(tone(500));
  EXPECT_EQ(partial, written(tts::out::OggOpus{}));
  const auto completed = pages(ogg_opus_data(enc.encode_pcm(tone(460))));
  ASSERT_EQ(completed.size(), 1u);
  // The header took pages 0 and 1, and the partial chunk used no number, so the first audio page
  // is 2.
  EXPECT_EQ(completed[0].sequence, 2u);
}

TEST(TtsOutputEncoder, WordsAndMessagesOnlyInTheMessagePackForms) {
  for (OutputFormat f : kAllFormats) {
    SCOPED_TRACE(std::string(output_format_name(f)));
    OutputEncoder enc(f);
    // An empty word gives no output in any of the formats, even those that can carry words.
    EXPECT_EQ(enc.encode_word("", 0.0, 0.08), std::nullopt);
    const auto word = enc.encode_word("hello", 0.16, 0.4);
    const auto ready = enc.encode_msg(tts::out::Ready{});
    const auto error = enc.encode_msg(tts::out::Error{"no free channels"});
    if (is_message_pack(f)) {
      EXPECT_EQ(word, written(tts::out::Text{"hello", 0.16, 0.4}));
      EXPECT_EQ(ready, written(tts::out::Ready{}));
      EXPECT_EQ(error, written(tts::out::Error{"no free channels"}));
    } else {
      EXPECT_EQ(word, std::nullopt);
      EXPECT_EQ(ready, std::nullopt);
      EXPECT_EQ(error, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace zorvi::server
