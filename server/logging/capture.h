#pragma once
// For tests: collects the events logged while it lives, in place of the process-wide logger.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "server/logging/log.h"

namespace zorvi::server::log {

class CapturedLogs {
 public:
  explicit CapturedLogs(LevelFilter filter = LevelFilter(Level::Trace));
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<Record> records() const;
  // The events whose message is `message`.
  std::vector<Record> with_message(std::string_view message) const;

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Dispatcher> previous_;
};

}  // namespace zorvi::server::log
