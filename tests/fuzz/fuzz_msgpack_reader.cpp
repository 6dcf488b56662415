// Any bytes given to the client message readers end in a message or a DecodeError, nothing else.
// A Voice that decodes must survive the server's own writer unchanged.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/protocol/asr_messages.h"
#include "server/protocol/tts_messages.h"

using namespace zorvi::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  try {
    asr::read_asr_in_msg(bytes);
  } catch (const msgpack::DecodeError&) {
  }
  try {
    py_module::InMsg msg = py_module::read_py_in_msg(bytes);
    if (auto* v = std::get_if<py_module::in::Voice>(&msg)) {
      msgpack::Buffer out;
      write_voice_msg(v->embeddings, v->shape, out);
      auto again = std::get<py_module::in::Voice>(py_module::read_py_in_msg(out));
      // Bit for bit, so NaNs compare too.
      auto same_bits = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
      };
      if (again.shape != v->shape ||
          !std::equal(again.embeddings.begin(), again.embeddings.end(), v->embeddings.begin(),
                      v->embeddings.end(), same_bits))
        std::abort();
    }
  } catch (const msgpack::DecodeError&) {
  }
  return 0;
}
