/*
 * Builds the module from its configuration, starts its model loop and supplies its routes. The
 * loop and the module object share one slot table, which is how a request's audio reaches the
 * model. The loop occupies a thread of the blocking pool, while a small coroutine waits for it and
 * logs how it ended.
 */
#include "server/py_asr/py_asr_module.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "model/tokenizer.h"
#include "server/logging/log.h"
#include "server/modules/module_info.h"
#include "server/modules/speech_models.h"
#include "server/py_asr/model_loop.h"
#include "server/py_asr/routes.h"
#include "server/runtime/runtime.h"
#include "server/runtime/task.h"

namespace zorvi::server::py_asr {

namespace {

constexpr const char* kBuiltinScript = "batched_asr.py";

asio::awaitable<void> watch_py_asr_model_loop(JoinHandle<void> loop) {
  // Cancellation has its own branch ahead of the catch-all, so it is not logged as a model
  // failure. Neither branch rethrows.
  try {
    co_await loop.join();
  } catch (const TaskCancelled&) {
    ZLOG_ERROR(kPyAsrLogTarget, "model loop join err",
               {{"err", log::display(current_error_full())}});
    co_return;
  } catch (...) {
    ZLOG_ERROR(kPyAsrLogTarget, "model loop or post-process err",
               {{"err", log::display(current_error_full())}});
    co_return;
  }
  ZLOG_INFO(kPyAsrLogTarget, "model loop exited");
}

void start_py_asr_model_loop(PyAsrLoopParts parts) {
  Runtime& runtime = Runtime::current();
  // The lambda is mutable so that the parts can be moved on into the loop; in a const one,
  // std::move would ask for a copy.
  JoinHandle<void> loop = spawn_blocking(runtime.blocking(), [parts = std::move(parts)]() mutable {
    py_asr_model_loop(std::move(parts));
  });
  spawn(runtime.executor(), watch_py_asr_model_loop(std::move(loop)));
}

}  // namespace

std::atomic<std::uint64_t>& py_conn_id_counter() {
  // One counter serves the whole process, so modules do not reuse each other's ids. It starts at
  // 1, leaving out 0, the default of PendingMarker::conn_id.
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

std::chrono::steady_clock::duration seconds_limit(double seconds) {
  // Capped at one day because a huge value would overflow the clock's integer ticks in the cast:
  // 1e12 seconds becomes 86400.
  const double capped = std::min(seconds, 86400.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(capped));
}

std::shared_ptr<PyBatchedAsrModule> PyBatchedAsrModule::create(
    const PyBatchedAsrModuleConfig& config, std::string path) {
  if (config.batch_size == 0) throw Error("batch_size must be at least 1");
  // The built-in script is looked up only when the configuration names none.
  const std::string_view builtin = config.script ? "" : python::builtin_script(kBuiltinScript);
  python::PyService service =
      python::load_py_service(kBuiltinScript, builtin, config.script, config.py, config.batch_size);
  std::shared_ptr<const Tokenizer> tokenizer = load_text_tokenizer(config.text_tokenizer_file);
  auto slots = std::make_shared<batched_asr::AsrSlotTable>(config.batch_size);
  // Started only after the script and tokenizer have loaded, so a failure there throws with no
  // loop running. The decoder captures the tokenizer pointer by value and so keeps it alive;
  // `slots` is copied here because the module takes it below.
  start_py_asr_model_loop(PyAsrLoopParts{
      std::move(service),
      [tokenizer](const std::vector<std::uint32_t>& ids) { return tokenizer->decode(ids); }, slots,
      config.asr_delay_in_tokens});
  return std::make_shared<PyBatchedAsrModule>(config, std::move(slots), std::move(path));
}

std::optional<batched_asr::AcquiredSlot> PyBatchedAsrModule::acquire_py_asr_slot() const {
  return batched_asr::acquire_asr_slot(*slots_, py_conn_id_counter());
}

ModuleHandlers PyBatchedAsrModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // Each handler shares ownership of the module. shared_from_this needs an object already held by
  // a shared_ptr, as create provides.
  h.websocket = py_asr_streaming_handler(shared_from_this(), state.config);
  h.post = py_asr_streaming_post_handler(shared_from_this(), state.config);
  return h;
}

std::optional<ModuleInfo> PyBatchedAsrModule::info() const {
  return py_batched_asr_info(path_, config_.script, batched_asr::count_used_slots(*slots_),
                             slots_->batch_size());
}

std::shared_ptr<ModuleObject> build_py_asr_module(const ModuleConfig& entry, const Config&,
                                                  const c10::Device&) {
  return PyBatchedAsrModule::create(entry.as<PyBatchedAsrModuleConfig>(), entry.path);
}

}  // namespace zorvi::server::py_asr
