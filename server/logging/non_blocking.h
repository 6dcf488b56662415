#pragma once
// A writer that never makes the logging thread wait: lines go into a bounded queue that one
// background thread drains into a sink; while the queue is full, new lines are dropped. Lines
// taken out by the writer but not yet written still count against the capacity.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/logging/rolling_file.h"

namespace zorvi::server::log {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(std::unique_ptr<LineSink> sink,
                             std::size_t capacity = kLogQueueCapacity);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Queues one line; false when it was dropped (queue full, or the writer has stopped).
  bool push(std::string line);

  // Writes out what is queued, flushes the sink and ends the background thread. Lines pushed
  // afterwards are dropped. Idempotent.
  void shutdown();

  std::size_t dropped() const;

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::size_t taken_ = 0;  // taken by the writer thread, not yet started
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvi::server::log
