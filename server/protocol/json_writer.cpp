/*
 * Appends JSON text to a string the caller passes in. The write_ functions each emit one value and
 * know nothing of layout; PrettyWriter calls them after placing commas, line feeds and indents. It
 * keeps one level per open container, so values go through before_value and keys through
 * next_item, and each begin call needs its matching end call in nesting order.
 */
#include "server/protocol/json_writer.h"

#include <charconv>

#include "server/protocol/float_format.h"
#include "server/protocol/utf8.h"

namespace zorvi::server::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // JSON text is UTF-8; a std::string may hold anything, so broken sequences become U+FFFD.
  std::string repaired;
  // The view is redirected to `repaired`, which is declared outside the if so that its storage
  // lives through the loop.
  if (!is_valid_utf8(text)) text = repaired = utf8_lossy(text);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_uint(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has twenty digits, so to_chars cannot run out of room; it writes no
  // terminator, hence the append by range.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_int(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_float(std::string& out, double value) {
  out += json_float(value);
}
void write_float(std::string& out, float value) {
  out += json_float(value);
}
void write_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}
void write_null(std::string& out) {
  out += "null";
}

void PrettyWriter::indent(std::size_t level) {
  out_.append(2 * level, ' ');
}

void PrettyWriter::next_item() {
  Level& top = levels_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  out_.push_back('\n');
  indent(levels_.size());
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (!levels_.empty()) {
    next_item();
  }
}

void PrettyWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{bracket == '{'});
}

void PrettyWriter::close(char bracket) {
  // Read before the pop discards it. The indent then uses the remaining depth, so the bracket
  // lines up with the line that opened it.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) {
    out_.push_back('\n');
    indent(levels_.size());
  }
  out_.push_back(bracket);
}

void PrettyWriter::key(std::string_view name) {
  next_item();
  write_string(out_, name);
  out_ += ": ";
  // Makes the next before_value skip next_item, which would otherwise put a comma and line feed
  // between key and value.
  after_key_ = true;
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  write_string(out_, text);
}

void PrettyWriter::uint(std::uint64_t value) {
  before_value();
  write_uint(out_, value);
}

void PrettyWriter::float64(double value) {
  before_value();
  write_float(out_, value);
}

void PrettyWriter::boolean(bool value) {
  before_value();
  write_bool(out_, value);
}

void PrettyWriter::null() {
  before_value();
  write_null(out_);
}

void PrettyWriter::string_list(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& item : items) string(item);
  end_array();
}

}  // namespace zorvi::server::json
