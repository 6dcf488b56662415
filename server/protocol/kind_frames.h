// Binary frames of the conversation and relay routes: one kind byte, then the payload (all
// the rest of the message, possibly empty; no length, no padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvi::server {

enum class MsgType : std::uint8_t {
  Handshake = 0,
  Audio = 1,
  Text = 2,
  Control = 3,
  Metadata = 4,
  Error = 5,
  Ping = 6,
  ColoredText = 7,
  Image = 8,
  Codes = 9,
};

// The name log lines write for a kind ("Ping", "ColoredText", ...).
std::string_view msg_type_name(MsgType kind);

// The kind of a first byte: 0 to 9 are kinds, 10 to 255 are not.
std::optional<MsgType> msg_type_of(std::uint8_t byte);

// The failed lookup of a byte that is no kind: "unexpected msg type {byte}".
zorvi::Error unexpected_msg_type(std::uint8_t byte);

// One binary message split into its kind byte and payload. An empty message is no frame.
struct KindFrame {
  std::uint8_t kind_byte;
  std::string_view payload;  // views the message
};
std::optional<KindFrame> split_kind_frame(std::string_view message);

// Frames the server writes, each a whole binary message.
std::string handshake_frame();                    // 9 zero bytes
std::string audio_frame(std::string_view pages);  // 1, then the encoder's pages (maybe none)
std::string text_frame(std::string_view utf8);    // 2, then the text (maybe empty)
std::string ping_frame();                         // the single byte 6

// The codes of a Codes payload: 32-bit little-endian values back to back; 1 to 3 trailing
// bytes carry no code and are ignored.
std::vector<std::uint32_t> read_codes(std::string_view payload);

}  // namespace zorvi::server
