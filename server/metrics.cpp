/*
 * Keeps named counters, gauges and histograms in one registry and writes them out as Prometheus
 * text. An accessor generated by a macro registers its metric on the first call and then returns
 * the same reference without touching the registry again. The registry's mutex covers registration
 * and encoding, while updates go straight to the atomics inside each metric. An encoding can
 * therefore run beside updates and is not a snapshot of a single instant.
 */
#include "server/metrics.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "base/error.h"

namespace zorvi::server::metrics {

namespace {

// Shortest text that reads back as the same number; "+Inf", "-Inf" and "NaN" as Prometheus
// spells them.
std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
  // `ec` needs no check. For example 0.02 gives "0.02", 4500 gives "4500" and 1000000 gives
  // "1e+06".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// Backslashes and newlines are escaped everywhere, because a raw newline would end the exposition
// line early. Double quotes are escaped only when `quote` is set, for label values, which are
// written between quotes; help text is not.
std::string escape(std::string_view text, bool quote) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// One pair handler/all becomes {handler="all"}. No labels give an empty text rather than "{}", so
// callers can append the result unconditionally. Label names are written as they are; only values
// are escaped.
std::string format_labels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first + "=\"" + escape(labels[i].second, true) + "\"";
  }
  return out + "}";
}

}  // namespace

// `bounds_` is declared before `counts_` and so is initialized first, which lets the size be read
// from it after the move. The extra slot is the "+Inf" bucket, and make_unique starts the counts
// at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

// Raises a single bucket; the cumulative counts are formed in encode. With bounds 0.02, 0.03,
// 0.04, a value of 0.03 passes the first bound and stops at index 1, while 0.5 passes all three
// and lands in index 3, the "+Inf" slot. The three relaxed updates are separate, so a reader may
// see one without the others.
void Histogram::observe(double value) {
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;  // upper bounds are inclusive
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::bucket_counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

// The variant begins as monostate until the registering method emplaces the real metric. Counter
// and Gauge hold atomics and can be neither copied nor moved, so they are built in place. Each
// Family has its own heap allocation, which keeps references to its metric fixed as the map grows.
struct Registry::Family {
  std::string name;
  std::string help;
  Labels labels;
  std::variant<std::monostate, Counter, Gauge, std::unique_ptr<Histogram>> metric;
};

// Constructor and destructor are defined here because the map owns Family objects through
// unique_ptr, and Family is an incomplete type in the header.
Registry::Registry() = default;
Registry::~Registry() = default;

// A function-local static is initialized once even when several threads make the first call
// together.
Registry& Registry::global() {
  static Registry registry;
  return registry;
}

Registry::Family& Registry::add(std::string name, std::string help, Labels labels) {
  // Called with mutex_ held.
  if (families_.count(name) != 0) throw Error("metric " + name + " registered twice");
  auto family = std::make_unique<Family>();
  // Copied rather than moved, because `name` is still needed as the map key below.
  family->name = name;
  family->help = std::move(help);
  family->labels = std::move(labels);
  return *families_.emplace(std::move(name), std::move(family)).first->second;
}

// The lock is held until the metric is emplaced, so encode cannot meet a family that is still
// empty. The returned reference is used after the lock is gone, since updates need only the
// atomic.
Counter& Registry::counter(std::string name, std::string help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& family = add(std::move(name), std::move(help), std::move(labels));
  return family.metric.emplace<Counter>();
}

Gauge& Registry::gauge(std::string name, std::string help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& family = add(std::move(name), std::move(help), std::move(labels));
  return family.metric.emplace<Gauge>();
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  // Histograms are registered without labels, and encode relies on this by writing their lines
  // with no family labels.
  auto& family = add(std::move(name), std::move(help), {});
  return *family.metric.emplace<std::unique_ptr<Histogram>>(
      std::make_unique<Histogram>(std::move(bounds)));
}

// Holding the mutex keeps families from being added during the walk, but does not stop updates.
// The map's ordering yields the families sorted by name.
std::string Registry::encode() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, family] : families_) {
    out += "# HELP " + name + " " + escape(family->help, false) + "\n";
    std::string labels = format_labels(family->labels);
    if (const auto* c = std::get_if<Counter>(&family->metric)) {
      out += "# TYPE " + name + " counter\n";
      out += name + labels + " " + format_number(c->value()) + "\n";
    } else if (const auto* g = std::get_if<Gauge>(&family->metric)) {
      out += "# TYPE " + name + " gauge\n";
      out += name + labels + " " + format_number(g->value()) + "\n";
    } else if (const auto* h = std::get_if<std::unique_ptr<Histogram>>(&family->metric)) {
      out += "# TYPE " + name + " histogram\n";
      const auto& hist = **h;
      auto counts = hist.bucket_counts();
      std::uint64_t cumulative = 0;
      // Per-bucket counts are summed because Prometheus buckets are cumulative. With bounds 0.02
      // and 0.03 and counts 2, 3, 1, the lines read 2 for le 0.02, 5 for le 0.03 and 6 for "+Inf".
      for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        std::string le = i < hist.bounds().size() ? format_number(hist.bounds()[i]) : "+Inf";
        out += name + "_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
      }
      // The sum is loaded separately from the buckets, so it may include an observation they miss,
      // or the reverse.
      out += name + "_sum " + format_number(hist.sum()) + "\n";
      // The count written is the buckets' total, so the exposition stays consistent while
      // observations race with it.
      out += name + "_count " + std::to_string(cumulative) + "\n";
    }
  }
  return out;
}

// The metric definitions: each accessor registers its metric on first use.
namespace {
const Labels kAllHandlers = {{"handler", "all"}};
}  // namespace

// The function's name is also the exported metric name, through #fn, so renaming an accessor
// renames its series. The static reference limits registration to the first call; a second attempt
// under the same name would throw.
#define ZORVI_COUNTER(fn, help)                                                   \
  Counter& fn() {                                                                 \
    static Counter& metric = Registry::global().counter(#fn, help, kAllHandlers); \
    return metric;                                                                \
  }
#define ZORVI_GAUGE(fn, help)                                                 \
  Gauge& fn() {                                                               \
    static Gauge& metric = Registry::global().gauge(#fn, help, kAllHandlers); \
    return metric;                                                            \
  }
// Takes the bounds as variadic arguments because their commas would otherwise split them into
// separate macro parameters. They must ascend, as observe stops at the first bound that is not
// exceeded.
#define ZORVI_HISTOGRAM(fn, help, ...)                                                 \
  Histogram& fn() {                                                                    \
    static Histogram& metric = Registry::global().histogram(#fn, help, {__VA_ARGS__}); \
    return metric;                                                                     \
  }

ZORVI_GAUGE(asr_open_channels, "Number of open channels (users currently connected).")
ZORVI_COUNTER(asr_connect, "Number of connections to the asr.")
ZORVI_HISTOGRAM(asr_model_step_duration, "ASR model step duration distribution.", 0.02, 0.03, 0.04,
                0.05, 0.06, 0.07, 0.08)
ZORVI_HISTOGRAM(asr_connection_num_steps,
                "ASR model, distribution of number of steps for a connection.", 2, 25, 125, 250,
                500, 750, 1125, 1500, 2250, 3000, 4500)

ZORVI_GAUGE(py_open_channels, "Number of open channels (users currently connected).")
ZORVI_COUNTER(py_connect, "Number of connections to the py-module.")
ZORVI_COUNTER(py_total_steps, "Total number of times the python callback was called.")
ZORVI_COUNTER(py_active_steps,
              "Number of times the python callback was called with some active users.")
ZORVI_COUNTER(py_missing_words_steps, "Number of times the user failed to send words fast enough.")
ZORVI_COUNTER(py_could_have_run_steps,
              "Number of times we ran the callback with enough words for a user.")
ZORVI_HISTOGRAM(py_model_step_duration, "py module step duration distribution.", 0.01, 0.015, 0.02,
                0.03, 0.04, 0.05, 0.08)
ZORVI_HISTOGRAM(py_model_connection_num_steps,
                "py module number of steps with data being generated.", 2, 25, 62.5, 125, 250, 500,
                750)

ZORVI_COUNTER(py_post_connect, "Number of connections to the py_post module.")
ZORVI_HISTOGRAM(py_post_model_duration, "py-post model duration distribution.", 0.02, 0.03, 0.04,
                0.05, 0.06, 0.07, 0.08)

#undef ZORVI_COUNTER
#undef ZORVI_GAUGE
#undef ZORVI_HISTOGRAM

}  // namespace zorvi::server::metrics
