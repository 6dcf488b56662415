#include "server/tts/voice_table.h"

#include <ATen/ATen.h>

#include "base/error.h"
#include "model/safetensors.h"

namespace zorvi::server {

VoiceTable load_voice_table(const std::map<std::string, std::string>& voices, c10::ScalarType dtype,
                            c10::Device device) {
  VoiceTable table;
  for (const auto& [name, file] : voices) {
    const auto st = SafetensorsFile::open(file);
    if (st->find("ca_src") == nullptr) throw Error("missing ca_src tensor in " + file);
    try {
      // Slice first, so only the kept entry is converted and copied to the device.
      at::Tensor source = st->load("ca_src").narrow(0, 0, 1).to(device, dtype).contiguous();
      table.emplace(name, std::move(source));
    } catch (const c10::Error& e) {
      throw Error(e.what_without_backtrace());
    }
  }
  return table;
}

}  // namespace zorvi::server
