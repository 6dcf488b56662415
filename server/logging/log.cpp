/*
 * Routes events from logging calls to the one current dispatcher. The macros first ask enabled(),
 * which reads a cached copy of the dispatcher's threshold. emit then loads the dispatcher, checks
 * the level again, builds a record with the thread's open spans and passes it on, all in the
 * calling thread. exchange_global sets both the cached threshold and the dispatcher, and
 * install_global adds the install-once rule.
 */
#include "server/logging/log.h"

#include "server/protocol/debug_text.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace zorvi::server::log {
namespace {

std::atomic<std::shared_ptr<Dispatcher>> g_dispatcher;
// Taken from the dispatcher only when it is swapped in, so its max_level() must not change
// afterwards.
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<bool> g_installed{false};

// Spans open on this thread: name and rendered fields.
thread_local std::vector<std::pair<std::string, std::string>> t_spans;

// Source paths are written relative to the source root, which this file's own path reveals.
std::string_view relative_file(const char* file) {
  static constexpr std::string_view kSelf = __FILE__;
  static constexpr std::string_view kSuffix = "server/logging/log.cpp";
  std::string_view path(file);
  if (kSelf.size() >= kSuffix.size() && kSelf.ends_with(kSuffix)) {
    std::string_view root = kSelf.substr(0, kSelf.size() - kSuffix.size());
    if (!root.empty() && path.starts_with(root)) path.remove_prefix(root.size());
  }
  return path;
}

std::string render_fields(std::initializer_list<Field> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.value.text();
  }
  return out;
}

}  // namespace

Value::Value(std::string_view text) : text_(debug_quoted(text)) {}

Value::Value(double d) {
  if (d != d) {
    text_ = "NaN";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  text_.assign(buf, end);
  // to_chars writes 3.0 as 3, which gets ".0" to still read as a floating-point number; 0.5, 1e+30
  // and inf stay as they are.
  if (text_.find_first_of(".eni") == std::string::npos) text_ += ".0";
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

void install_global(std::shared_ptr<Dispatcher> dispatcher) {
  if (g_installed.exchange(true)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  detail::exchange_global(std::move(dispatcher));
}

bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          std::initializer_list<Field> fields) {
  auto dispatcher = g_dispatcher.load(std::memory_order_acquire);
  // The cached threshold and the dispatcher change in two separate steps, so during a swap they
  // can disagree; this check decides.
  if (!dispatcher || !dispatcher->max_level().enabled(level)) return;
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.target = target;
  record.spans = t_spans;
  // The record keeps only a view into `file`, so the text must outlive every copy of the record,
  // as a __FILE__ literal does.
  record.file = relative_file(file);
  record.line = line;
  record.message = std::move(message);
  record.fields.reserve(fields.size());
  for (const auto& f : fields) record.fields.emplace_back(f.name, f.value.text());
  dispatcher->dispatch(record);
}

Span::Span(Level level, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  t_spans.emplace_back(std::string(name), render_fields(fields));
  entered_ = true;
}

Span::~Span() {
  // Pops only if the constructor pushed, even when the threshold has changed since. Spans must
  // close in reverse order of opening, as the last entry goes.
  if (entered_) t_spans.pop_back();
}

namespace detail {
std::shared_ptr<Dispatcher> exchange_global(std::shared_ptr<Dispatcher> dispatcher) {
  // No dispatcher means 0, which is below Level::Error at 1, so every level is off.
  g_max_level.store(dispatcher ? dispatcher->max_level().value() : 0, std::memory_order_relaxed);
  return g_dispatcher.exchange(std::move(dispatcher), std::memory_order_acq_rel);
}
}  // namespace detail

}  // namespace zorvi::server::log
