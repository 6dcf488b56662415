/*
 * Puts a dispatcher that keeps a copy of each record, under a mutex, into the process-wide slot
 * and restores the earlier dispatcher on destruction, so nested captures must end in reverse
 * order.
 */
#include "server/logging/capture.h"

namespace zorvi::server::log {

class CapturedLogs::Collector : public Dispatcher {
 public:
  explicit Collector(LevelFilter filter) : filter_(filter) {}
  LevelFilter max_level() const override { return filter_; }
  void dispatch(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  LevelFilter filter_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// collector_ is declared before previous_, so it already exists when exchange_global receives it.
CapturedLogs::CapturedLogs(LevelFilter filter)
    : collector_(std::make_shared<Collector>(filter)),
      previous_(detail::exchange_global(collector_)) {}

CapturedLogs::~CapturedLogs() {
  detail::exchange_global(previous_);
}

std::vector<Record> CapturedLogs::records() const {
  return collector_->records();
}

std::vector<Record> CapturedLogs::with_message(std::string_view message) const {
  std::vector<Record> out;
  // records() returns a copy, so moving out of it leaves the collector's own records intact.
  for (auto& r : collector_->records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zorvi::server::log
