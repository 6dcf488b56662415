/*
 * Recognises pages in a byte buffer and joins their segments into packets. push only stores bytes;
 * next_packet does the parsing, running over all buffered pages before it hands out one packet. A
 * packet still open at the end of a page waits in pending_ for later pages, also across calls.
 * view_ogg_page does the page recognition for both parse_ogg_page and the pager.
 */
#include "audio/ogg_pager.h"

#include <algorithm>
#include <string>

namespace zorvi::audio {
namespace {

constexpr std::size_t kHeaderSize = 27;

std::uint32_t read_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint64_t read_u64le(const std::uint8_t* p) {
  return std::uint64_t(read_u32le(p)) | std::uint64_t(read_u32le(p + 4)) << 32;
}

}  // namespace

std::optional<OggPageView> view_ogg_page(std::span<const std::uint8_t> bytes) {
  // The length is tested three times, since each part tells how long the next one is: 27 fixed
  // bytes, then the lacing values, then the body. A wrong capture pattern is therefore noticed
  // only once 27 bytes are there.
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 'O' || p[1] != 'g' || p[2] != 'g' || p[3] != 'S') {
    throw AudioError::ogg_capture_pattern({p[0], p[1], p[2], p[3]});
  }
  if (p[4] != 0) throw AudioError::ogg_version(p[4]);
  const std::size_t count = p[26];
  if (bytes.size() < kHeaderSize + count) return std::nullopt;
  std::size_t body_size = 0;
  // At most 255 * 255 = 65025, so a page never asks for more than 27 + 255 + 65025 = 65307 bytes.
  for (std::size_t i = 0; i < count; ++i) body_size += p[kHeaderSize + i];
  const std::size_t size = kHeaderSize + count + body_size;
  if (bytes.size() < size) return std::nullopt;

  OggPageView view;
  view.header.header_type = p[5];
  view.header.granule_position = read_u64le(p + 6);
  view.header.serial = read_u32le(p + 14);
  view.header.sequence = read_u32le(p + 18);
  view.header.checksum = read_u32le(p + 22);
  // Both spans point into `bytes` and are valid only until the caller changes or frees that
  // memory.
  view.lacing = bytes.subspan(kHeaderSize, count);
  view.body = bytes.subspan(kHeaderSize + count, body_size);
  view.size = size;
  return view;
}

std::optional<OggPage> parse_ogg_page(std::vector<std::uint8_t>& buffer) {
  auto view = view_ogg_page(buffer);
  if (!view) return std::nullopt;
  OggPage page = view->header;
  page.segments.reserve(view->lacing.size());
  std::size_t offset = 0;
  for (std::uint8_t length : view->lacing) {
    auto segment = view->body.subspan(offset, length);
    page.segments.emplace_back(segment.begin(), segment.end());
    offset += length;
  }
  // Only after the segments are copied, because the view points into `buffer`.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(view->size));
  return page;
}

void OggPager::push(std::span<const std::uint8_t> bytes) {
  if (failure_) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> OggPager::next_packet() {
  if (!failure_) {
    try {
      parse_pages();
    } catch (const AudioError& err) {
      failure_ = err;
    }
  }
  // Throws a copy, so the stored error is still there for the next call.
  if (failure_) throw *failure_;
  if (packets_.empty()) return std::nullopt;
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

// Parses every complete page in the buffer, then drops the parsed bytes in one move, so a
// large message of many small pages costs one copy rather than one per page.
void OggPager::parse_pages() {
  std::size_t consumed = 0;
  // The destructor also runs when the loop throws, so the pages parsed before a bad one are
  // dropped and the bad one becomes the front of the buffer.
  struct DropParsed {
    std::vector<std::uint8_t>& buffer;
    std::size_t& consumed;
    ~DropParsed() { buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(consumed)); }
  } drop{buffer_, consumed};

  while (auto page = view_ogg_page(std::span(buffer_).subspan(consumed))) {
    std::size_t offset = 0;
    for (std::uint8_t length : page->lacing) {
      // Tested before the append, so pending_ itself never grows past the limit.
      if (pending_.size() + length > kMaxPacketBytes) {
        // Leave the offending page at the front: it fails every later call the same way.
        throw AudioError(AudioError::Kind::Message,
                         "ogg packet longer than " + std::to_string(kMaxPacketBytes) + " bytes");
      }
      auto segment = page->body.subspan(offset, length);
      pending_.insert(pending_.end(), segment.begin(), segment.end());
      offset += length;
      // Lengths 255, 255, 90 give one packet of 600 bytes, and 255, 0 one of 255 bytes. A 0 with
      // no packet open queues an empty packet.
      if (length < 255) {
        packets_.push_back(std::move(pending_));
        // A moved-from vector has no guaranteed content; the next packet must start from an empty
        // one.
        pending_ = {};
      }
    }
    consumed += page->size;
  }
}

}  // namespace zorvi::audio
