#pragma once
// Client messages the speech-to-text live tests send, built byte by byte.

#include <cstdint>
#include <string>

#include "server/protocol/msgpack_writer.h"

namespace zorvi::server::test_messages {

inline std::string bytes_of(const msgpack::Buffer& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A "Marker" in array form.
inline std::string marker_msg(std::uint64_t id) {
  msgpack::Buffer b;
  msgpack::write_array_header(b, 2);
  msgpack::write_str(b, "Marker");
  msgpack::write_uint(b, id);
  return bytes_of(b);
}

// An "Audio" message of `samples` zeros (integer zeros read as 0.0).
inline std::string silence_msg(std::size_t samples) {
  msgpack::Buffer b;
  msgpack::write_map_header(b, 2);
  msgpack::write_str(b, "type");
  msgpack::write_str(b, "Audio");
  msgpack::write_str(b, "pcm");
  msgpack::write_array_header(b, samples);
  b.insert(b.end(), samples, 0x00);
  return bytes_of(b);
}

}  // namespace zorvi::server::test_messages
