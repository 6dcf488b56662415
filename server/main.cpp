// Entry point of zorvi-server: builds the runtime and runs the main task on it.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "server/logging/init.h"
#include "server/main_sequence.h"
#include "server/runtime/runtime.h"

int main(int argc, char** argv) {
  // A closed standard output or peer must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<zorvi::server::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    zorvi::server::log::fatal_error("Failed building the Runtime");
  }
  return runtime->block_on(zorvi::server::async_main(std::move(args)));
}
