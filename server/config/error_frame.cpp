/*
 * Formats a configuration error as its position, the source line with carets under the fault, and
 * the message. The source line is left out when the caller asks for it or when it falls in a range
 * that may hold API keys. Those ranges come from a plain text scan, not the TOML parser, so they
 * are available for text that does not parse. Lines and columns count from 1, and columns count
 * characters, not bytes.
 */
#include "server/config/error_frame.h"

#include <algorithm>

namespace zorvi::server::config_reading {

// The result is a view into `text`. A line past the end gives an empty view, and a final carriage
// return is dropped so that it does not reach the printed frame.
std::string_view line_text(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t i = 1; i < line; ++i) {
    size_t next = text.find('\n', start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  size_t end = text.find('\n', start);
  std::string_view out =
      text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

size_t count_chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once,
    // by its first byte.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

namespace {

// Index just past the value that starts at `i`, or the end of the text: strings, brackets and
// comments are skipped so that a "]" inside a key does not end the scan.
size_t skip_value(std::string_view text, size_t i) {
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      // Three equal quotes open a multi-line string, which only three can close. An empty `""` has
      // no third quote and closes at once.
      bool multi = text.substr(i, 3) == std::string(3, c);
      std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      i += close.size();
      while (i < text.size()) {
        if (c == '"' && text[i] == '\\') {
          i += 2;
          continue;
        }
        // A one-line string cannot cross a newline; stopping here lets the outer loop judge the
        // newline by bracket depth.
        if (!multi && text[i] == '\n') break;
        if (text.substr(i, close.size()) == close) {
          i += close.size();
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    // Inside open brackets a newline is part of the value, so an array spread over lines is
    // skipped whole.
    if (c == '\n' && depth <= 0) return i;
    ++i;
  }
  return i;
}

uint32_t line_of(std::string_view text, size_t index) {
  return 1 + static_cast<uint32_t>(
                 std::count(text.begin(), text.begin() + std::min(index, text.size()), '\n'));
}

}  // namespace

// Gives inclusive pairs of first and last line. Ranges may overlap, as the scan moves on line by
// line even within a value; a lookup needs only one that contains its line.
std::vector<std::pair<uint32_t, uint32_t>> secret_line_ranges(std::string_view text) {
  static constexpr std::string_view kNames[] = {"authorized_ids", "\"authorized_ids\"",
                                                "'authorized_ids'"};
  auto skip_blanks = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  // Index just past the key name at `i`, or npos.
  auto name_end = [&](size_t i) -> size_t {
    for (auto name : kNames) {
      if (text.substr(i, name.size()) == name) return i + name.size();
    }
    return std::string_view::npos;
  };
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // A table `[authorized_ids...]` runs up to the next table header.
  uint32_t table_first = 0;  // 0: not inside such a table
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t i = skip_blanks(line_start);
    const uint32_t line = line_of(text, line_start);
    if (i < text.size() && text[i] == '[') {
      if (table_first) out.emplace_back(table_first, line - 1);
      table_first = 0;
      size_t k = skip_blanks(i + 1);
      if (k < text.size() && text[k] == '[') k = skip_blanks(k + 1);
      // Only the start of the header name is compared, so `[authorized_ids.x]` opens a range too.
      if (name_end(k) != std::string_view::npos) table_first = line;
    }
    if (size_t j = name_end(i); j != std::string_view::npos) {
      j = skip_blanks(j);
      // `authorized_ids = ...` and dotted keys below it, `authorized_ids.x = ...`.
      if (j < text.size() && (text[j] == '=' || text[j] == '.')) {
        size_t eq = text[j] == '=' ? j : text.find('=', j);
        size_t end = eq == std::string_view::npos ? text.find('\n', j) : skip_value(text, eq + 1);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(line, line_of(text, end == 0 ? 0 : end - 1));
      }
    }
    size_t next = text.find('\n', line_start);
    if (next == std::string_view::npos) break;
    line_start = next + 1;
  }
  if (table_first) out.emplace_back(table_first, line_of(text, text.size()));
  return out;
}

std::string frame_error(std::string_view text, const std::optional<SourceSpan>& span,
                        std::string_view message, bool withhold_line) {
  std::string out;
  if (!span) {
    out.append(message).append("\n");
    return out;
  }
  const uint32_t line = span->line;
  // A column of at least 1 keeps `column - 1` below from wrapping.
  const uint32_t column = std::max<uint32_t>(span->column, 1);
  out += "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         "\n";
  if (withhold_line) {
    out.append(message).append("\n");
    return out;
  }
  for (auto [first, last] : secret_line_ranges(text)) {
    if (line >= first && line <= last) {
      out.append(message).append("\n");
      return out;
    }
  }
  std::string_view content = line_text(text, line);
  const std::string number = std::to_string(line);
  const std::string gutter(number.size() + 1, ' ');
  out += gutter + "|\n";
  out += number + " | ";
  out.append(content).append("\n");

  const size_t chars = count_chars(content);
  // Characters from the column to the end of the line, the most the carets may cover.
  const size_t room = chars >= column - 1 ? chars - (column - 1) : 0;
  size_t length = room;
  // A span that ends on another line is marked to the end of this one. For `port = 1` with columns
  // 1 to 5, the room is 8 and the length 4.
  if (span->end_line == line && span->end_column > column) length = span->end_column - column;
  // At least one caret is drawn, even when the fault lies past the last character.
  length = std::max<size_t>(1, std::min(length, room));
  // `column` spaces, not one fewer, because the source line has a space after its bar.
  out += gutter + "|" + std::string(column, ' ') + std::string(length, '^') + "\n";
  out.append(message).append("\n");
  return out;
}

}  // namespace zorvi::server::config_reading
