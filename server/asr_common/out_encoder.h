// The frame of one outgoing speech-to-text message: its MessagePack bytes.
#pragma once

#include <string_view>

#include "server/protocol/asr_messages.h"
#include "server/protocol/msgpack_writer.h"

namespace zorvi::server::asr {

// For send_loop: encodes into its own buffer, valid until the next message.
class OutMsgEncoder {
 public:
  std::string_view operator()(const OutMsg& message) {
    bytes_.clear();
    write_asr_out_msg(message, bytes_);
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  msgpack::Buffer bytes_;
};

}  // namespace zorvi::server::asr
