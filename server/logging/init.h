#pragma once
// Installing the process-wide logger: the worker's daily file plus console, or the plain
// console logger of `validate`.

#include <memory>
#include <string>
#include <string_view>

#include "server/logging/log.h"
#include "server/logging/non_blocking.h"

namespace zorvi::server::log {

// Keeps the file writer running; dropping it writes out the queued lines and stops the writer.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

struct LoggingOptions {
  std::string log_dir;
  std::string instance_name;
  std::string log_level;  // the `--log` value
  bool silent = false;    // no console output
  // The build information in its debug form, logged as the first event (field `build_info`).
  std::string build_info_debug;
};

// The worker's logging: "log.{instance_name}.{date}" in `log_dir`, written by a background
// thread through a bounded, lossy queue, and the same lines on standard output unless silent.
// A level that does not parse throws zorvi::Error (the day's file is created all the same); a
// file that cannot be opened ends the process with "initializing rolling file appender failed".
LogGuard init_logging(const LoggingOptions& options);

// The plain console logger of `validate`: standard output at INFO, lines without the source
// file and line.
void install_stdout_logger();

// Prints `message` to standard error and ends the process at once, as an unrecoverable error.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace zorvi::server::log
