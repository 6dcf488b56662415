#pragma once
// Structured logging: every event has a level, a target, a message and named fields, and is
// written inside the spans that are open on the logging thread.
//
// Logging an event:
//
//   ZLOG_INFO("zorvi_server", "starting worker", {{"num_workers", 8}});
//   ZLOG_ERROR("zorvi_server::tts", "recv loop err", {{"err", log::display(e.full())}});
//   ZLOG_INFO("zorvi_server::asr", "received audio " + std::to_string(n));
//
// The macros ZLOG_ERROR, ZLOG_WARN, ZLOG_INFO, ZLOG_DEBUG and ZLOG_TRACE take the target, the
// message (any text; build it with + or std::to_string) and optionally a braced list of fields.
// Nothing is evaluated when the level is filtered out, so a disabled TRACE costs one load.
//
// Field values: texts are written in debug form (quoted and escaped: name="recv_loop"); numbers
// and booleans as they are; `log::display(text)` writes a text as it is (errors use it for their
// full form); `log::debug(text)` takes a value already rendered in debug form. In a catch block,
// the error with its causes is {"err", log::display(current_error_full())}.
// Never put an API key into a field or a message: log query records through their log form,
// which leaves the key out.
//
// Spans name a stretch of work on one thread; events inside it are prefixed with its name and
// fields:
//
//   log::Span span(log::Level::Trace, "mha", {{"layer", 3}});
//
// A span belongs to the thread that opened it: open it around synchronous work, never across a
// co_await.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/logging/level.h"

namespace zorvi::server::log {

// A field value, already rendered as it will be written.
class Value {
 public:
  Value(std::string_view text);  // NOLINT: implicit, so fields read naturally.
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : text_(std::to_string(i)) {}
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}

  // A value written exactly as given.
  static Value raw(std::string text) {
    Value v;
    v.text_ = std::move(text);
    return v;
  }
  const std::string& text() const { return text_; }

 private:
  Value() = default;
  std::string text_;
};

// Writes `text` unquoted (the display form), e.g. an error's full form.
inline Value display(std::string text) {
  return Value::raw(std::move(text));
}
// Takes a value already in its debug form, e.g. a record's "Name { a: 1 }".
inline Value debug(std::string text) {
  return Value::raw(std::move(text));
}

struct Field {
  std::string_view name;
  Value value;
};

// One event as the outputs see it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  // The open spans, outermost first: name and rendered fields ("a=1 b=2", empty when none).
  std::vector<std::pair<std::string, std::string>> spans;
  std::string_view file;  // relative to the source root
  int line = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of field `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

// Receives every event that passes its threshold.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual LevelFilter max_level() const = 0;
  virtual void dispatch(const Record& record) = 0;
};

// Installs the process-wide logger. It cannot be replaced: a second call ends the process with
// "failed to set global default subscriber".
void install_global(std::shared_ptr<Dispatcher> dispatcher);

// Whether any event at `level` would be written now.
bool enabled(Level level);

// Builds and dispatches one event; the macros below call it.
void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          std::initializer_list<Field> fields = {});

// An open span on this thread, closed when the object goes.
class Span {
 public:
  Span(Level level, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

namespace detail {
// For tests: swaps the process-wide logger without the install-once rule.
std::shared_ptr<Dispatcher> exchange_global(std::shared_ptr<Dispatcher> dispatcher);
}  // namespace detail

}  // namespace zorvi::server::log

#define ZLOG_EVENT(level, target, ...)                                            \
  do {                                                                            \
    if (::zorvi::server::log::enabled(level)) {                                   \
      ::zorvi::server::log::emit(level, target, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                             \
  } while (0)

#define ZLOG_ERROR(target, ...) ZLOG_EVENT(::zorvi::server::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_EVENT(::zorvi::server::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_EVENT(::zorvi::server::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_EVENT(::zorvi::server::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG_EVENT(::zorvi::server::log::Level::Trace, target, __VA_ARGS__)
