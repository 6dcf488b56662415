/*
 * Appends MessagePack values to a byte buffer, choosing each encoding from the size or sign of the
 * value. Each writer puts out a marker byte and, where the form needs one, a big-endian payload
 * through put_be; strings and lists write their length first and then their contents. Nothing
 * tracks nesting, so a caller that opens a map or array must follow it with exactly the announced
 * number of entries.
 */
#include "server/protocol/msgpack_writer.h"

#include <bit>
#include <cstring>
#include <string>

#include "server/protocol/utf8.h"

namespace zorvi::server::msgpack {
namespace {

// Writes the low `bytes` bytes of the value, highest first: 0x1234 with two bytes gives 12 34.
// Higher bits are dropped, so callers pick a width that holds the value.
void put_be(Buffer& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_f32(Buffer& out, float value) {
  out.push_back(0xCA);
  put_be(out, std::bit_cast<std::uint32_t>(value), 4);
}

}  // namespace

// The count shares its byte with the marker, so it must be 0 to 15; three entries give 0x83.
void write_map_header(Buffer& out, std::uint8_t entries) {
  out.push_back(static_cast<std::uint8_t>(0x80 | (entries & 0x0F)));
}

void write_array_header(Buffer& out, std::size_t count) {
  if (count < 16) {
    out.push_back(static_cast<std::uint8_t>(0x90 + count));
  } else if (count < 65536) {
    out.push_back(0xDC);
    put_be(out, count, 2);
  } else {
    out.push_back(0xDD);
    put_be(out, count, 4);
  }
}

void write_str(Buffer& out, std::string_view text) {
  // A str value must hold UTF-8 for clients to decode it; broken sequences become U+FFFD.
  std::string repaired;
  // `repaired` is declared outside this statement because `text` becomes a view of it and is read
  // until the final insert. The length is taken afterwards, since a repair can change it.
  if (!is_valid_utf8(text)) text = repaired = utf8_lossy(text);
  std::size_t n = text.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xA0 + n));
  } else if (n < 256) {
    out.push_back(0xD9);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xDA);
    put_be(out, n, 2);
  } else {
    out.push_back(0xDB);
    put_be(out, n, 4);
  }
  out.insert(out.end(), text.begin(), text.end());
}

void write_uint(Buffer& out, std::uint64_t value) {
  if (value < 128) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 256) {
    out.push_back(0xCC);
    put_be(out, value, 1);
  } else if (value < 65536) {
    out.push_back(0xCD);
    put_be(out, value, 2);
  } else if (value <= 0xFFFFFFFFull) {
    out.push_back(0xCE);
    put_be(out, value, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, value, 8);
  }
}

void write_int(Buffer& out, std::int64_t value) {
  if (value >= 0) return write_uint(out, static_cast<std::uint64_t>(value));
  auto bits = static_cast<std::uint64_t>(value);
  // The low byte of the two's complement form is already the one-byte encoding here: -1 gives FF
  // and -32 gives E0. -33 would give DF, which is outside that range, so it goes out as D0 DF.
  if (value >= -32) {
    out.push_back(static_cast<std::uint8_t>(bits));
  } else if (value >= -128) {
    out.push_back(0xD0);
    put_be(out, bits, 1);
  } else if (value >= -32768) {
    out.push_back(0xD1);
    put_be(out, bits, 2);
  } else if (value >= -2147483648LL) {
    out.push_back(0xD2);
    put_be(out, bits, 4);
  } else {
    out.push_back(0xD3);
    put_be(out, bits, 8);
  }
}

void write_f64(Buffer& out, double value) {
  out.push_back(0xCB);
  put_be(out, std::bit_cast<std::uint64_t>(value), 8);
}

void write_f32_list(Buffer& out, std::span<const float> values) {
  write_array_header(out, values.size());
  out.reserve(out.size() + 5 * values.size());
  for (float v : values) put_f32(out, v);
}

void write_uint_list(Buffer& out, std::span<const std::uint64_t> values) {
  write_array_header(out, values.size());
  for (std::uint64_t v : values) write_uint(out, v);
}

void write_byte_list(Buffer& out, std::span<const std::uint8_t> bytes) {
  write_array_header(out, bytes.size());
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    // Bytes below 0x80 stand for themselves; larger ones need the marker, so 200 becomes CC C8.
    // That makes two bytes per element the upper bound reserved above.
    if (b >= 0x80) out.push_back(0xCC);
    out.push_back(b);
  }
}

void write_message_start(Buffer& out, std::uint8_t fields, std::string_view variant) {
  // The extra entry is "type" itself. The caller must then write `fields` key and value pairs to
  // complete the map.
  write_map_header(out, static_cast<std::uint8_t>(1 + fields));
  write_str(out, "type");
  write_str(out, variant);
}

}  // namespace zorvi::server::msgpack
