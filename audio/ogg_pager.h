#pragma once
// Reading Ogg pages (RFC 3533) from a byte stream cut anywhere, and joining their segments into
// packets. Only the capture pattern and the version are checked; the other header fields are
// kept as read (the checksum is never verified, serial numbers are not told apart).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_error.h"

namespace zorvi::audio {

struct OggPage {
  std::uint8_t header_type = 0;
  std::uint64_t granule_position = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::uint32_t checksum = 0;
  std::vector<std::vector<std::uint8_t>> segments;  // one per lacing value, in order
};

// A page found at the front of a byte range, pointing into it.
struct OggPageView {
  OggPage header;                        // the header fields; `segments` left empty
  std::span<const std::uint8_t> lacing;  // the lacing values
  std::span<const std::uint8_t> body;    // the segments' bytes, back to back
  std::size_t size = 0;                  // the whole page's length in bytes
};

// Looks for a complete page at the front of `bytes`: nothing when more bytes are needed.
// Throws AudioError (OggCapturePattern, OggVersion) on a page that cannot be an Ogg page.
std::optional<OggPageView> view_ogg_page(std::span<const std::uint8_t> bytes);

// Takes one complete page off the front of `buffer`. Nothing (buffer unchanged) when more bytes
// are needed; on an error the buffer is unchanged too.
std::optional<OggPage> parse_ogg_page(std::vector<std::uint8_t>& buffer);

// Assembles the packets of the pages pushed into it, in stream order. Continuation is decided
// by the lacing values alone: a 255-byte segment leaves the packet open, also across pages.
class OggPager {
 public:
  // A packet still open past this many bytes fails the pager: a peer that never ends its packet
  // cannot grow memory without bound. Far above any Opus packet or usual comment header.
  static constexpr std::size_t kMaxPacketBytes = 8u << 20;

  // Appends received bytes. Once the pager has failed it takes no more bytes.
  void push(std::span<const std::uint8_t> bytes);

  // The oldest finished packet, or nothing. A page error fails the pager for good: this call
  // and every later one throw the same AudioError, and queued packets are not handed out.
  std::optional<std::vector<std::uint8_t>> next_packet();

  std::size_t buffered_bytes() const { return buffer_.size(); }
  bool failed() const { return failure_.has_value(); }

 private:
  void parse_pages();

  std::vector<std::uint8_t> buffer_;   // bytes not yet parsed into pages
  std::vector<std::uint8_t> pending_;  // the open packet: the 255-byte segments seen so far
  std::deque<std::vector<std::uint8_t>> packets_;
  std::optional<AudioError> failure_;
};

}  // namespace zorvi::audio
