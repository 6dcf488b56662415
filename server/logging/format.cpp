/*
 * Turns a record into one line of text, and time points into UTC text. format_line appends the
 * parts in a fixed order: time, level, spans, target, optional source position, message and
 * fields. The caller's LineStyle decides on colour once, and append_styled applies it part by
 * part, so plain and coloured lines take the same path. No state is kept between calls.
 */
#include "server/logging/format.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zorvi::server::log {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// gmtime_r fills a struct owned by the caller, where gmtime would share a static one between
// logging threads.
std::tm utc_parts(std::chrono::system_clock::time_point time) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  return parts;
}

// Resets after each part, so a style never runs on into the text that follows.
void append_styled(std::string& out, const char* style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  std::tm parts = utc_parts(time);
  auto since_epoch = time.time_since_epoch();
  // The calendar parts stop at whole seconds, so the fraction comes from the epoch count:
  // 5'000'042 microseconds leave 42, printed as 000042.
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

std::string format_utc_date(std::chrono::system_clock::time_point time) {
  std::tm parts = utc_parts(time);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return buf;
}

bool colour_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

std::string format_line(const Record& record, LineStyle style) {
  const bool colour = style.colour;
  std::string out;
  out.reserve(128 + record.message.size());
  append_styled(out, kDim, format_utc_timestamp(record.time), colour);
  out += ' ';
  std::string_view name = level_name(record.level);
  // Right-aligns the name in five columns: INFO gets 5 - 4 = 1 space, ERROR none. The min keeps
  // the unsigned subtraction from wrapping on a longer name. Escape sequences are added later and
  // do not count towards the width.
  std::string padded(5 - std::min<std::size_t>(5, name.size()), ' ');
  padded += name;
  append_styled(out, level_colour(record.level), padded, colour);
  out += ' ';
  // Spans are joined without spaces, as in a{x=1}:b:, and one space follows the last.
  for (const auto& [name, fields] : record.spans) {
    append_styled(out, kBold, name, colour);
    if (!fields.empty()) {
      append_styled(out, kBold, "{", colour);
      out += fields;
      append_styled(out, kBold, "}", colour);
    }
    append_styled(out, kDim, ":", colour);
  }
  if (!record.spans.empty()) out += ' ';
  append_styled(out, kDim, record.target + ":", colour);
  if (style.with_source) {
    out += ' ';
    append_styled(out, kDim, std::string(record.file) + ":" + std::to_string(record.line) + ":",
                  colour);
  }
  bool first = true;
  if (!record.message.empty()) {
    out += ' ';
    out += record.message;
    first = false;
  }
  for (const auto& [name, value] : record.fields) {
    out += ' ';
    if (first) first = false;
    append_styled(out, kItalic, name, colour);
    append_styled(out, kDim, "=", colour);
    out += value;
  }
  out += '\n';
  return out;
}

}  // namespace zorvi::server::log
