/*
 * Builds the process-wide logger from a list of outputs. LineDispatcher formats each record on the
 * logging thread, then queues the line for the file writer or writes it straight to standard
 * output. The dispatcher and the LogGuard share the file writer, and it is the guard's shutdown
 * that drains the queue, so the guard must live as long as lines should reach the file.
 */
#include "server/logging/init.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "server/logging/format.h"
#include "server/logging/rolling_file.h"

namespace zorvi::server::log {
namespace {

// Writes whole lines to standard output in one call each, so lines of threads never mix.
void write_stdout(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // A write may take only part of the line, so the loop sends the rest while the lock is still
  // held.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n <= 0) return;  // a closed console must not stop the server
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Formats each event once per output, with that output's colour setting.
class LineDispatcher : public Dispatcher {
 public:
  struct Output {
    LineStyle style;
    std::shared_ptr<NonBlockingWriter> file;  // null: standard output
  };

  LineDispatcher(LevelFilter filter, std::vector<Output> outputs)
      : filter_(filter), outputs_(std::move(outputs)) {}

  LevelFilter max_level() const override { return filter_; }

  void dispatch(const Record& record) override {
    for (const auto& out : outputs_) {
      std::string line = format_line(record, out.style);
      if (out.file) {
        out.file->push(std::move(line));
      } else {
        write_stdout(line);
      }
    }
  }

 private:
  LevelFilter filter_;
  std::vector<Output> outputs_;
};

}  // namespace

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would stop the writer it is meant to keep.
  if (this != &other) {
    // The dispatcher may still hold the old writer, so dropping the pointer alone would not drain
    // its queue.
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (writer_) writer_->shutdown();
}

void fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so lines still queued for the file are not
  // written.
  std::_Exit(101);
}

LogGuard init_logging(const LoggingOptions& options) {
  std::unique_ptr<RollingFile> file;
  try {
    file = std::make_unique<RollingFile>(options.log_dir, "log." + options.instance_name);
  } catch (const std::exception&) {
    fatal_error("initializing rolling file appender failed");
  }
  auto writer = std::make_shared<NonBlockingWriter>(std::move(file));
  LogGuard guard(writer);

  LevelFilter filter = parse_level_filter(options.log_level);  // throws; the guard stops the writer

  LineStyle style{colour_from_env(), true};
  std::vector<LineDispatcher::Output> outputs{{style, writer}};
  if (!options.silent) outputs.push_back({style, nullptr});
  install_global(std::make_shared<LineDispatcher>(filter, std::move(outputs)));

  // This event passes through the filter just installed, so a threshold of warn or error leaves it
  // out.
  ZLOG_INFO("zorvi_server", "", {{"build_info", debug(options.build_info_debug)}});
  return guard;
}

// Lines are written by the logging thread itself, so there is no queue to drain and no guard to
// return.
void install_stdout_logger() {
  std::vector<LineDispatcher::Output> outputs{{LineStyle{colour_from_env(), false}, nullptr}};
  install_global(std::make_shared<LineDispatcher>(LevelFilter(Level::Info), std::move(outputs)));
}

}  // namespace zorvi::server::log
