/*
 * Tests reading Ogg from bytes to packets. parse_ogg_page takes one complete page off the front of
 * a buffer, and OggPager gathers pushed bytes, splits them into pages and joins segments into
 * packets that next_packet() hands out. Input comes from raw_page, which builds pages by hand, so
 * lengths, damage and cut points can be chosen freely. Bytes may arrive in pieces of any size
 * tried here; an unfinished page or packet yields nothing yet, while a malformed one throws and
 * leaves the pager failed.
 */
#include "audio/ogg_pager.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zorvi::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A raw page with the given lacing values; segment i is filled with the byte fill + i so joined
// packets show where each byte came from. The checksum is arbitrary: the reader never checks it.
Bytes raw_page(const std::vector<std::uint8_t>& lacing, std::uint32_t sequence = 0,
               std::uint8_t fill = 1) {
  // The fixed header is 27 bytes: these 6, then 8 of granule, 12 for the three 32-bit fields, and
  // the segment count. Tests that damage or cut a page rely on these offsets.
  Bytes page = {'O', 'g', 'g', 'S', 0, 0x01};
  for (int i = 0; i < 8; ++i) page.push_back(std::uint8_t(0x10 + i));  // granule
  // Serial, sequence and checksum, written lowest byte first.
  for (std::uint32_t v : {42u, sequence, 0xDEADBEEFu}) {
    for (int i = 0; i < 4; ++i) page.push_back(std::uint8_t(v >> (8 * i)));
  }
  // The count is a single byte, so lacing may hold at most 255 values.
  page.push_back(std::uint8_t(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  for (std::size_t i = 0; i < lacing.size(); ++i)
    page.insert(page.end(), lacing[i], std::uint8_t(fill + i));
  return page;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drains the pager. An empty packet is still a present optional and is recorded as size 0; the
// loop stops when next_packet() has nothing to give.
std::vector<std::size_t> packet_sizes(OggPager& pager) {
  std::vector<std::size_t> sizes;
  while (auto packet = pager.next_packet()) sizes.push_back(packet->size());
  return sizes;
}

TEST(ParseOggPage, ReadsHeaderFieldsAndSegments) {
  Bytes buffer = concat({raw_page({3, 0, 2}, 7), Bytes(10, 0xAA)});
  auto page = parse_ogg_page(buffer);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header_type, 0x01);
  // The granule bytes 0x10 to 0x17 are little-endian, so the last one written becomes the highest.
  EXPECT_EQ(page->granule_position, 0x1716151413121110ull);
  EXPECT_EQ(page->serial, 42u);
  EXPECT_EQ(page->sequence, 7u);
  EXPECT_EQ(page->checksum, 0xDEADBEEFu);
  EXPECT_EQ(page->segments, (std::vector<Bytes>{{1, 1, 1}, {}, {3, 3}}));
  EXPECT_EQ(buffer, Bytes(10, 0xAA)) << "the bytes after the page stay in the buffer";
}

TEST(ParseOggPage, IncompleteLeavesBufferUnchanged) {
  // This page has 27 header bytes, 2 lacing values and 120 body bytes, 149 in all. A cut at 28
  // leaves half the lacing table, 29 leaves the table without a body, and 148 lacks one byte.
  const Bytes page = raw_page({100, 20});
  // Cut inside the fixed header, inside the lacing table, and inside the body.
  for (std::size_t cut : {std::size_t(0), std::size_t(26), std::size_t(27), std::size_t(28),
                          std::size_t(29), page.size() - 1}) {
    Bytes buffer(page.begin(), page.begin() + std::ptrdiff_t(cut));
    const Bytes before = buffer;
    EXPECT_FALSE(parse_ogg_page(buffer)) << "cut at " << cut;
    EXPECT_EQ(buffer, before) << "cut at " << cut;
  }
}

TEST(ParseOggPage, RefusesBadCapturePatternAndVersion) {
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    AudioError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {3, 0, AudioError::Kind::OggCapturePattern,
       "unexpected ogg capture pattern [79, 103, 103, 0]"},
      {0, 'P', AudioError::Kind::OggCapturePattern,
       "unexpected ogg capture pattern [80, 103, 103, 83]"},
      {4, 1, AudioError::Kind::OggVersion, "unsupported ogg version 1"},
      {4, 255, AudioError::Kind::OggVersion, "unsupported ogg version 255"},
  };
  for (const Case& c : cases) {
    Bytes buffer = raw_page({5});
    buffer[c.offset] = c.value;
    // A refused page must stay in the buffer byte for byte, just as an incomplete one does.
    const Bytes before = buffer;
    try {
      parse_ogg_page(buffer);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(buffer, before);
  }
}

// A packet ends at the first segment shorter than 255 bytes. Lacing 3, 255, 1, 0, 7 therefore
// gives packets of 3, 255 + 1 = 256, 0 and 7 bytes, and a length that is a multiple of 255 needs a
// closing 0. The pages here all carry sequence 0 and flag byte 0x01, so the joins rest on the
// lacing alone.
TEST(OggPager, JoinsSegmentsByLacing) {
  struct Case {
    const char* name;
    std::vector<Bytes> pages;
    std::vector<std::size_t> packets;
  };
  const Case cases[] = {
      {"255 then 10", {raw_page({255, 10})}, {265}},
      {"255, 255, 0", {raw_page({255, 255, 0})}, {510}},
      {"packet continues on the next page", {raw_page({255}), raw_page({20})}, {275}},
      {"a lone 0 is an empty packet", {raw_page({0})}, {0}},
      {"several packets on one page", {raw_page({3, 255, 1, 0, 7})}, {3, 256, 0, 7}},
      {"no segments keeps the open packet open",
       {raw_page({255}), raw_page({}), raw_page({1})},
       {256}},
      {"no segments alone gives nothing", {raw_page({})}, {}},
  };
  for (const Case& c : cases) {
    OggPager pager;
    for (const auto& p : c.pages) pager.push(p);
    EXPECT_EQ(packet_sizes(pager), c.packets) << c.name;
  }
}

TEST(OggPager, PacketBytesComeInStreamOrder) {
  OggPager pager;
  pager.push(concat({raw_page({255}), raw_page({2}, 1, 9)}));
  auto packet = pager.next_packet();
  ASSERT_TRUE(packet);
  // 255 copies of the byte 1 from the first page, then two 9s from the second; the differing fill
  // values would reveal swapped pages.
  Bytes expected(255, 1);
  expected.insert(expected.end(), 2, 9);
  EXPECT_EQ(*packet, expected);
}

TEST(OggPager, WaitsForTheRestOfAPage) {
  const Bytes stream = concat({raw_page({10}), raw_page({20, 30})});
  OggPager pager;
  std::vector<std::size_t> sizes;
  // One byte at a time: nothing comes out before a page is complete, everything after.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    pager.push(std::span(stream).subspan(i, 1));
    for (auto s : packet_sizes(pager)) sizes.push_back(s);
    // i + 1 bytes have been pushed by now, and the first page is complete at 38: header, one
    // lacing value and a 10-byte body.
    if (i + 1 < 27 + 1 + 10) {
      EXPECT_TRUE(sizes.empty());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 20, 30}));
  EXPECT_EQ(pager.buffered_bytes(), 0u);
}

TEST(OggPager, KeepsBytesOfTheNextPage) {
  const Bytes second = raw_page({4});
  OggPager pager;
  // Ten bytes do not even fill the next page's header, so they must wait in the buffer after the
  // first packet is out.
  pager.push(concat({raw_page({3}), Bytes(second.begin(), second.begin() + 10)}));
  EXPECT_EQ(packet_sizes(pager), (std::vector<std::size_t>{3}));
  EXPECT_EQ(pager.buffered_bytes(), 10u);
}

TEST(OggPager, FailureIsStickyAndTakesNoMoreBytes) {
  OggPager pager;
  Bytes bad = raw_page({5});
  bad[3] = 'T';  // "OggT"
  // push() does not throw; the error appears in next_packet(). Even the first call fails, so the
  // 5-byte packet of the good page ahead of the bad one is not delivered.
  pager.push(concat({raw_page({5}), bad}));
  for (int call = 0; call < 3; ++call) {
    try {
      pager.next_packet();
      ADD_FAILURE() << "call " << call << " did not fail";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::OggCapturePattern);
      EXPECT_EQ(e.message(), "unexpected ogg capture pattern [79, 103, 103, 84]");
    }
  }
  EXPECT_TRUE(pager.failed());
  // A peer that keeps sending after the error cannot grow the buffer.
  const std::size_t held = pager.buffered_bytes();
  for (int i = 0; i < 100; ++i) pager.push(raw_page({200}));
  EXPECT_EQ(pager.buffered_bytes(), held);
  EXPECT_THROW(pager.next_packet(), AudioError);
}

TEST(OggPager, RefusesAPacketThatNeverEnds) {
  // Pages of 255-byte segments only: the packet would stay open for ever.
  const Bytes page = raw_page(std::vector<std::uint8_t>(255, 255));
  OggPager pager;
  std::size_t pushed = 0;
  bool failed = false;
  // The bound of twice the limit ends the loop even if the pager never refuses.
  while (pushed < 2 * OggPager::kMaxPacketBytes && !failed) {
    pager.push(page);
    pushed += page.size();
    try {
      EXPECT_FALSE(pager.next_packet());
    } catch (const AudioError& e) {
      failed = true;
      EXPECT_NE(e.message().find("ogg packet longer than"), std::string::npos) << e.message();
    }
  }
  EXPECT_TRUE(failed);
  // Each page is 27 + 255 + 65025 = 65307 bytes, and pushed counts its header and lacing too. The
  // refusal must come no later than two pages beyond the packet limit.
  EXPECT_LE(pushed, OggPager::kMaxPacketBytes + 2 * page.size());
}

}  // namespace
}  // namespace zorvi::audio
