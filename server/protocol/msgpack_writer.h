// MessagePack primitives for the server's messages: always the shortest header and integer
// forms, 64-bit floats as float 64 and sample lists as float 32. Writers append to a
// caller-owned buffer and cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorvi::server::msgpack {

using Buffer = std::vector<std::uint8_t>;

// A message map; messages have at most three fields, so this is always one byte.
void write_map_header(Buffer& out, std::uint8_t entries);
void write_array_header(Buffer& out, std::size_t count);
// Invalid UTF-8 in `text` is written with U+FFFD in place of each broken sequence.
void write_str(Buffer& out, std::string_view text);
void write_uint(Buffer& out, std::uint64_t value);
// Values of 0 or more take the unsigned forms.
void write_int(Buffer& out, std::int64_t value);
void write_f64(Buffer& out, double value);
void write_f32_list(Buffer& out, std::span<const float> values);
void write_uint_list(Buffer& out, std::span<const std::uint64_t> values);
// One unsigned integer per byte, never a bin value: clients read these as plain arrays.
void write_byte_list(Buffer& out, std::span<const std::uint8_t> bytes);

// The opening of every message: the map header and the "type" entry.
void write_message_start(Buffer& out, std::uint8_t fields, std::string_view variant);

}  // namespace zorvi::server::msgpack
