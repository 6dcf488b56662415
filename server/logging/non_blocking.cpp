/*
 * Hands lines from logging threads to one background thread that makes all the sink calls. push
 * and run share the queue, the counts and the stop flag under mutex_. run swaps out the whole
 * queue and writes with the lock released, so a slow sink does not hold up push. After shutdown
 * sets the flag, run ends only once the queue is empty.
 */
#include "server/logging/non_blocking.h"

#include <pthread.h>

namespace zorvi::server::log {

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  // Started in the body, when the mutex, queue and counts it uses are already constructed.
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "log-writer");
}

NonBlockingWriter::~NonBlockingWriter() {
  shutdown();
}

bool NonBlockingWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // With a capacity of 3, one line queued and two taken leave no room.
    if (stopping_ || queue_.size() + taken_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping and drained
      batch.swap(queue_);
      taken_ = batch.size();
    }
    for (const auto& line : batch) {
      {
        std::lock_guard lock(mutex_);
        --taken_;
      }
      sink_->write_line(line);
    }
    batch.clear();
    sink_->flush();
  }
  sink_->flush();
}

}  // namespace zorvi::server::log
