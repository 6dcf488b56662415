/*
 * Lays out each Ogg page directly at the end of the caller's vector: header, lacing values, packet
 * bytes, and last the checksum over the result. The next page number of each serial is the only
 * state kept between calls, so pages of several streams can be mixed in one output.
 */
#include "audio/ogg_page_writer.h"

#include <algorithm>
#include <array>
#include <string>

#include "audio/audio_error.h"

namespace zorvi::audio {
namespace {

constexpr std::uint8_t kBeginningOfStream = 0x02;
constexpr std::size_t kMaxLacingValues = 255;

// Entry i is what byte i leaves after eight shifts through the top of the register, so ogg_crc32
// can take a byte per lookup. For i = 1, seven shifts give 0x80000000 and the eighth drops that
// bit, leaving 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

void OggPageWriter::write_packet(std::vector<std::uint8_t>& out, std::uint32_t serial,
                                 std::uint64_t granule, std::span<const std::uint8_t> packet) {
  // A packet of L bytes is laced as L / 255 values of 255 and one of L % 255 (possibly 0).
  const std::size_t lacing_count = packet.size() / 255 + 1;
  // 65024 bytes need 254 values of 255 and one of 254; one byte more would need 256 values.
  // Checked before the sequence number is taken, so a refused packet leaves no gap and `out`
  // untouched.
  if (lacing_count > kMaxLacingValues) {
    throw AudioError(AudioError::Kind::Io, "ogg packet of " + std::to_string(packet.size()) +
                                               " bytes does not fit on one page");
  }
  auto [it, first_page] = next_sequence_.try_emplace(serial, 0);
  const std::uint32_t sequence = it->second++;

  const std::size_t start = out.size();
  // This may reallocate, so `p` is taken afterwards and `packet` must not point into `out`.
  out.resize(start + 27 + lacing_count + packet.size());
  std::uint8_t* p = out.data() + start;
  p[0] = 'O', p[1] = 'g', p[2] = 'g', p[3] = 'S';
  p[4] = 0;  // stream structure version
  p[5] = first_page ? kBeginningOfStream : 0;
  put_u32le(p + 6, std::uint32_t(granule));
  put_u32le(p + 10, std::uint32_t(granule >> 32));
  put_u32le(p + 14, serial);
  put_u32le(p + 18, sequence);
  put_u32le(p + 22, 0);  // checksum, filled in below
  p[26] = std::uint8_t(lacing_count);
  for (std::size_t i = 0; i + 1 < lacing_count; ++i) p[27 + i] = 255;
  // 600 bytes are laced 255, 255, 90; 510 bytes are laced 255, 255, 0, where the 0 tells the
  // reader that the packet ends.
  p[27 + lacing_count - 1] = std::uint8_t(packet.size() % 255);
  std::copy(packet.begin(), packet.end(), p + 27 + lacing_count);
  // Must come last: the checksum covers the whole page with its own field still zero.
  put_u32le(p + 22, ogg_crc32(std::span<const std::uint8_t>(p, out.size() - start)));
}

}  // namespace zorvi::audio
