/*
 * Builds a Python text-to-speech module from its configuration and connects it to its model loop
 * and routes. create validates the settings, loads the tokenizer and the script, then starts the
 * loop on a blocking thread. The slot table is shared by both sides: the routes put streams into
 * it, the loop serves them, and the loop ends once the module's side has let go of it.
 */
#include "server/py_tts/py_tts_module.h"

#include <cmath>
#include <utility>

#include "base/error.h"
#include "server/modules/module_info.h"
#include "server/py_tts/model_loop.h"
#include "server/py_tts/post_route.h"
#include "server/py_tts/stream_route.h"
#include "server/python/interpreter.h"
#include "server/python/load_service.h"
#include "server/runtime/spawn_named.h"

namespace zorvi::server::py_tts {

namespace {

constexpr const char* kBuiltinScript = "tts.py";

std::chrono::steady_clock::duration seconds_key(const std::optional<double>& value,
                                                std::chrono::steady_clock::duration fallback,
                                                const char* key) {
  if (!value) return fallback;
  // The finiteness test is needed for NaN, which would pass both comparisons. A value of 0.5
  // becomes 500 ms, 0 is refused, and an absent key keeps the fallback.
  if (!std::isfinite(*value) || *value <= 0.0 || *value > 86400.0) {
    throw Error(std::string(key) + " must be a number of seconds above 0 and at most 86400");
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(*value));
}

}  // namespace

PyTtsLimits py_tts_limits(const PyModuleConfig& config) {
  PyTtsLimits limits;
  limits.recv_timeout = seconds_key(config.recv_timeout_s, limits.recv_timeout, "recv_timeout_s");
  limits.ping_interval =
      seconds_key(config.ping_interval_s, limits.ping_interval, "ping_interval_s");
  if (config.post_slot_tries) limits.post_slot_tries = *config.post_slot_tries;
  return limits;
}

std::shared_ptr<PyTtsModule> PyTtsModule::create(const PyModuleConfig& config, std::string path) {
  if (config.batch_size == 0) throw Error("batch_size must be at least 1");
  py_tts_limits(config);  // refused before anything is loaded
  python::reset_sigint_handler();
  Tokenizer tokenizer = Tokenizer::load(config.text_tokenizer_file);
  // The built-in script is looked up only when the configuration names none.
  const std::string_view builtin = config.script ? "" : python::builtin_script(kBuiltinScript);
  python::PyService service =
      python::load_py_service(kBuiltinScript, builtin, config.script, config.py, config.batch_size);
  auto slots = std::make_shared<PyTtsSlotTable>(static_cast<std::size_t>(config.batch_size));
  // The lambda is mutable so that it can move its table pointer into the loop. A copy left in the
  // closure would keep the use count above 1, and the loop would not see that the module is gone.
  spawn_blocking_named("model_loop", [slots, service = std::move(service)]() mutable {
    py_tts_model_loop(std::move(slots), std::move(service));
  });
  return std::make_shared<PyTtsModule>(config, std::move(slots), std::move(tokenizer),
                                       std::move(path));
}

ModuleHandlers PyTtsModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // Each handler owns a reference to the module, which keeps the table in use and the loop running
  // while a route exists. shared_from_this needs a module already held by a shared_ptr, as create
  // returns it.
  h.websocket = py_streaming_handler(shared_from_this(), state.config);
  h.post = py_streaming_post_handler(shared_from_this(), state.config);
  return h;
}

std::optional<ModuleInfo> PyTtsModule::info() const {
  return py_info(path_, config_.script, count_used_slots(*slots_), slots_->batch_size());
}

std::shared_ptr<ModuleObject> build_py_tts_module(const ModuleConfig& entry, const Config&,
                                                  const c10::Device&) {
  return PyTtsModule::create(entry.as<PyModuleConfig>(), entry.path);
}

}  // namespace zorvi::server::py_tts
