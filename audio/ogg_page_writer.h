#pragma once
// Writing Ogg pages (RFC 3533), one packet per page, with the standard Ogg CRC-32.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace zorvi::audio {

// The Ogg checksum: CRC-32, polynomial 0x04C11DB7, most significant bit first, initial value 0,
// no final inversion.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes);

class OggPageWriter {
 public:
  // Appends one page holding the whole `packet` to `out`. Each serial number has its own page
  // sequence (from 0) and its first page carries the beginning-of-stream flag. Throws
  // AudioError (Io) when the packet does not fit on one page (over 65024 bytes).
  void write_packet(std::vector<std::uint8_t>& out, std::uint32_t serial, std::uint64_t granule,
                    std::span<const std::uint8_t> packet);

 private:
  std::map<std::uint32_t, std::uint32_t> next_sequence_;
};

}  // namespace zorvi::audio
