// Base64 with the standard alphabet and "=" padding (the WAV file of a timestamped reply).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorvi::server {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace zorvi::server
