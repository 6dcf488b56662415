/*
 * Runs a caller's warm-up callback between two log lines and calls release_kernel_threads once it
 * returns. A callback that throws skips both the release and the closing line, and its exception
 * reaches the caller.
 */
#include "server/modules/warm_up.h"

#include "model/cpu_threads.h"
#include "server/logging/log.h"

namespace zorvi::server {
namespace {
constexpr const char* kTarget = "zorvi_server";
}  // namespace

void warm_up_asr(const std::function<void()>& warm_up) {
  ZLOG_INFO(kTarget, "warming up the asr");
  warm_up();
  release_kernel_threads();
  ZLOG_INFO(kTarget, "done warming up the asr, ready to roll!");
}

void warm_up_tts(const std::string& voice, const std::function<void()>& synthesise) {
  ZLOG_INFO(kTarget, "warming up the tts", {{"voice", voice}});
  synthesise();
  release_kernel_threads();
  ZLOG_INFO(kTarget, "done warming up the tts, ready to roll!");
}

}  // namespace zorvi::server
