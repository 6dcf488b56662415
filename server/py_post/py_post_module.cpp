/*
 * Sets up the voice-embedding module around a query channel: the module keeps the sending end, and
 * a blocking thread gets the receiving end together with the loaded Python service. The loop
 * therefore runs until the module and any copies of its sender are gone. A separate task waits for
 * that thread and logs how it ended.
 */
#include "server/py_post/py_post_module.h"

#include <utility>

#include "server/logging/log.h"
#include "server/py_post/py_post_loop.h"
#include "server/py_post/py_post_route.h"
#include "server/python/load_service.h"
#include "server/runtime/runtime.h"
#include "server/runtime/task.h"

namespace zorvi::server::py_post {

namespace {

constexpr const char* kBuiltinScript = "voice.py";

asio::awaitable<void> watch_loop(JoinHandle<void> loop) {
  try {
    co_await loop.join();
  } catch (...) {
    ZLOG_ERROR(kPyPostLogTarget, "model loop join err",
               {{"err", log::display(current_error_full())}});
    // Without this return a failed loop would also be logged as exited.
    co_return;
  }
  ZLOG_INFO(kPyPostLogTarget, "model loop exited");
}

}  // namespace

std::shared_ptr<PyPostModule> PyPostModule::create(const PyPostModuleConfig& config) {
  const std::string_view builtin = config.script ? "" : python::builtin_script(kBuiltinScript);
  // Loaded before the thread starts, so a throw here reaches the caller with no loop running.
  python::PyService processor =
      python::load_py_service(kBuiltinScript, builtin, config.script, config.py, std::nullopt);
  auto [tx, rx] = blocking_channel<VoiceQuery>();
  Runtime& runtime = Runtime::current();
  JoinHandle<void> loop = spawn_blocking(
      runtime.blocking(), [rx = std::move(rx), processor = std::move(processor)]() mutable {
        py_post_loop(std::move(rx), std::move(processor));
      });
  spawn(runtime.executor(), watch_loop(std::move(loop)));
  return std::make_shared<PyPostModule>(std::move(tx));
}

ModuleHandlers PyPostModule::handlers(const ModuleState& state) {
  ModuleHandlers h;
  // Passes shared ownership of the module, which must already be held by a shared_ptr, as `create`
  // returns it.
  h.post = py_post_handler(shared_from_this(), state.config);
  return h;
}

std::shared_ptr<ModuleObject> build_py_post_module(const ModuleConfig& entry, const Config&,
                                                   const c10::Device&) {
  return PyPostModule::create(entry.as<PyPostModuleConfig>());
}

}  // namespace zorvi::server::py_post
