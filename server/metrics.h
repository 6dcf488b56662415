#pragma once
// The server's metrics: one process-wide registry, and one accessor per metric. A metric is
// created and registered the first time its accessor is used, so the exposition lists only
// metrics that some code has touched.
//
//   metrics::asr_connect().inc();
//   metrics::asr_model_step_duration().observe(seconds);
//   std::string body = metrics::Registry::global().encode();  // for GET "/metrics"
//
// Updates are lock-free atomics and may come from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::server::metrics {

// The content type of the Prometheus text exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(double by = 1.0) { value_.fetch_add(by, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Gauge {
 public:
  void inc() { value_.fetch_add(1.0, std::memory_order_relaxed); }
  void dec() { value_.fetch_sub(1.0, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Histogram {
 public:
  // `bounds`: the bucket upper bounds, ascending; "+Inf" is implied.
  explicit Histogram(std::vector<double> bounds);

  // Counts `value` in every bucket whose upper bound is at least `value`.
  void observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Observations per bucket (not cumulative); the last entry is the "+Inf" bucket.
  std::vector<std::uint64_t> bucket_counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0.0};
  std::atomic<std::uint64_t> count_{0};
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static Registry& global();

  // Registers a new metric family; a name registered twice is a programming error and throws
  // zorvi::Error. The returned object lives as long as the registry.
  Counter& counter(std::string name, std::string help, Labels labels);
  Gauge& gauge(std::string name, std::string help, Labels labels);
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);

  // Every registered family in the Prometheus text format, by name.
  std::string encode() const;

 private:
  struct Family;
  Family& add(std::string name, std::string help, Labels labels);

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Family>> families_;
};

// The batched speech-to-text services (native and Python-hosted).
Gauge& asr_open_channels();
Counter& asr_connect();
Histogram& asr_model_step_duration();
Histogram& asr_connection_num_steps();

// The Python-hosted text-to-speech service.
Gauge& py_open_channels();
Counter& py_connect();
Counter& py_total_steps();
Counter& py_active_steps();
Counter& py_missing_words_steps();
Counter& py_could_have_run_steps();
Histogram& py_model_step_duration();
Histogram& py_model_connection_num_steps();

// The Python-hosted voice-embedding service.
Counter& py_post_connect();
Histogram& py_post_model_duration();

}  // namespace zorvi::server::metrics
