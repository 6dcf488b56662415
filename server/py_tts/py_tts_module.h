// A Python text-to-speech module ("Py"): `batch_size` slots stepped together through the
// script's `step` by one model loop, which owns the script's service object. Its routes reach
// the script only through the slot table.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <c10/core/Device.h>

#include "model/tokenizer.h"
#include "server/config/config.h"
#include "server/modules/module.h"
#include "server/py_tts/slots.h"

namespace zorvi::server::py_tts {

// The clocks of the module's routes; the module keys `recv_timeout_s`, `ping_interval_s` and
// `post_slot_tries` change them.
struct PyTtsLimits {
  // A WebSocket that sends nothing, not even a Pong, for this long ends its receive loop.
  std::chrono::steady_clock::duration recv_timeout = std::chrono::seconds(30);
  // The send loop sends an empty Ping when this much has passed since its last one.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(10);
  // How long the close may wait for the client's answer before the connection is dropped.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(10);
  // A posted text tries a full table again this many times, 100 ms apart.
  std::size_t post_slot_tries = 1000;
};

// The limits of a module record; a timeout that is not a positive number is refused.
PyTtsLimits py_tts_limits(const PyModuleConfig& config);

class PyTtsModule : public ModuleObject, public std::enable_shared_from_this<PyTtsModule> {
 public:
  // Loads the tokenizer and the script ("tts.py" unless `script` is set), calls its `init`
  // with the batch size and the `py` settings, then starts the model loop.
  static std::shared_ptr<PyTtsModule> create(const PyModuleConfig& config, std::string path);

  PyTtsModule(PyModuleConfig config, std::shared_ptr<PyTtsSlotTable> slots, Tokenizer tokenizer,
              std::string path)
      : config_(std::move(config)),
        limits_(py_tts_limits(config_)),
        slots_(std::move(slots)),
        tokenizer_(std::move(tokenizer)),
        path_(std::move(path)) {}

  ModuleHandlers handlers(const ModuleState& state) override;
  std::optional<ModuleInfo> info() const override;

  const PyModuleConfig& config() const { return config_; }
  const PyTtsLimits& limits() const { return limits_; }
  PyTtsSlotTable& slots() const { return *slots_; }
  // Copies share the loaded model.
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  PyModuleConfig config_;
  PyTtsLimits limits_;
  std::shared_ptr<PyTtsSlotTable> slots_;
  Tokenizer tokenizer_;
  std::string path_;
};

std::shared_ptr<ModuleObject> build_py_tts_module(const ModuleConfig& entry, const Config& server,
                                                  const c10::Device& device);

}  // namespace zorvi::server::py_tts
