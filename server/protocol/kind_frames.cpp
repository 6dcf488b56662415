/*
 * Builds and splits messages made of one kind byte and a raw payload. The writers all go through
 * frame; for input, split_kind_frame cuts off the first byte without judging it, and msg_type_of
 * then decides whether it is a kind.
 */
#include "server/protocol/kind_frames.h"

namespace zorvi::server {
namespace {
// Indexed by the numeric value of MsgType, so the order must match the enum; the length also sets
// the limit in msg_type_of.
constexpr std::string_view kNames[] = {"Handshake", "Audio", "Text",        "Control", "Metadata",
                                       "Error",     "Ping",  "ColoredText", "Image",   "Codes"};
constexpr std::uint8_t kKinds = sizeof(kNames) / sizeof(kNames[0]);

std::string frame(MsgType kind, std::string_view payload) {
  std::string out;
  out.reserve(1 + payload.size());
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}
}  // namespace

std::string_view msg_type_name(MsgType kind) {
  return kNames[static_cast<std::uint8_t>(kind)];
}

std::optional<MsgType> msg_type_of(std::uint8_t byte) {
  if (byte >= kKinds) return std::nullopt;
  return static_cast<MsgType>(byte);
}

zorvi::Error unexpected_msg_type(std::uint8_t byte) {
  return zorvi::Error("unexpected msg type " + std::to_string(byte));
}

std::optional<KindFrame> split_kind_frame(std::string_view message) {
  if (message.empty()) return std::nullopt;
  return KindFrame{static_cast<std::uint8_t>(message[0]), message.substr(1)};
}

std::string handshake_frame() {
  return frame(MsgType::Handshake, std::string(8, '\0'));
}
std::string audio_frame(std::string_view pages) {
  return frame(MsgType::Audio, pages);
}
std::string text_frame(std::string_view utf8) {
  return frame(MsgType::Text, utf8);
}
std::string ping_frame() {
  return frame(MsgType::Ping, {});
}

std::vector<std::uint32_t> read_codes(std::string_view payload) {
  std::vector<std::uint32_t> codes(payload.size() / 4);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Unsigned bytes keep values from 0x80 up from sign-extending into the higher bits. Bytes 01
    // 02 00 00 give 1 + 2 * 256 = 513.
    const auto* b = reinterpret_cast<const unsigned char*>(payload.data() + 4 * i);
    codes[i] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
               std::uint32_t(b[3]) << 24;
  }
  return codes;
}

}  // namespace zorvi::server
