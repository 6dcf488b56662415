/*
 * Pairs module kinds with the functions that build them, in one registry that build_modules uses
 * by default. A kind left out here still compiles, but configuring it makes build_modules throw.
 */
#include "server/modules/build_modules.h"

#include "server/asr/asr_module.h"
#include "server/batched_asr/batched_asr_module.h"
#include "server/lm/lm_module.h"
#include "server/py_asr/py_asr_module.h"
#include "server/py_post/py_post_module.h"
#include "server/py_tts/py_tts_module.h"
#include "server/relay/yeno_module.h"
#include "server/tts/tts_module.h"

namespace zorvi::server {

// Each service module adds its constructor here as it lands.
const ModuleRegistry& builtin_modules() {
  // The lambda fills a local registry on the first call, and the result is const from then on, so
  // later lookups need no lock.
  static const ModuleRegistry registry = [] {
    ModuleRegistry r;
    r.add(ModuleKind::Tts, build_tts_module);
    r.add(ModuleKind::Asr, asr::build_asr_module);
    r.add(ModuleKind::BatchedAsr, batched_asr::build_batched_asr_module);
    r.add(ModuleKind::Lm, lm::build_lm_module);
    r.add(ModuleKind::PyBatchedAsr, py_asr::build_py_asr_module);
    r.add(ModuleKind::PyPost, py_post::build_py_post_module);
    r.add(ModuleKind::Yeno, relay::build_yeno_module);
    r.add(ModuleKind::Py, py_tts::build_py_tts_module);
    return r;
  }();
  return registry;
}

}  // namespace zorvi::server
