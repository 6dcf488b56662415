/*
 * Works out which key a toml++ redefinition error is about by reading the failing line again. The
 * text before that line is parsed to learn the tables already defined and the header in force,
 * while a line scanner yields the written keys with their byte positions. Header and written
 * pieces are joined into one absolute path, and a walk of the earlier document picks the colliding
 * piece. Positions are bytes inside and become character columns only in the result.
 */
#include "server/config/duplicate_key.h"

#include <algorithm>

#include "server/config/error_frame.h"
#include "server/protocol/utf8.h"

namespace zorvi::server::config_reading {
namespace {

// One piece of a dotted key, with its place in the line (bytes).
struct Piece {
  // The name is stored without quotes and with escapes decoded, while `begin` and `end`
  // (exclusive) cover the source spelling, quotes included.
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};
using Key = std::vector<Piece>;

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A small reader of the keys of one line; it never goes past the line.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : line_(line) {}

  void skip_space() {
    while (i_ < line_.size() && (line_[i_] == ' ' || line_[i_] == '\t')) ++i_;
  }
  bool at(char c) const { return i_ < line_.size() && line_[i_] == c; }
  bool done() const { return i_ >= line_.size() || line_[i_] == '#'; }
  size_t position() const { return i_; }
  void advance() { ++i_; }

  // A dotted key; empty when none starts here.
  Key key() {
    Key out;
    for (;;) {
      skip_space();
      Piece piece;
      piece.begin = i_;
      if (at('"')) {
        ++i_;
        while (i_ < line_.size() && line_[i_] != '"') {
          if (line_[i_] == '\\' && i_ + 1 < line_.size()) {
            char e = line_[++i_];
            ++i_;
            switch (e) {
              case 'n':
                piece.name += '\n';
                break;
              case 't':
                piece.name += '\t';
                break;
              case 'r':
                piece.name += '\r';
                break;
              case 'b':
                piece.name += '\b';
                break;
              case 'f':
                piece.name += '\f';
                break;
              case 'u':
              case 'U': {
                size_t digits = e == 'u' ? 4 : 8;
                uint32_t point = 0;
                for (size_t k = 0; k < digits && i_ < line_.size(); ++k, ++i_) {
                  char h = line_[i_];
                  point = point * 16 +
                          static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                append_utf8(piece.name, static_cast<char32_t>(point));
                break;
              }
              default:
                piece.name += e;
            }
          } else {
            piece.name += line_[i_++];
          }
        }
        if (at('"')) ++i_;
      } else if (at('\'')) {
        ++i_;
        while (i_ < line_.size() && line_[i_] != '\'') piece.name += line_[i_++];
        if (at('\'')) ++i_;
      } else {
        while (i_ < line_.size() && is_bare(line_[i_])) piece.name += line_[i_++];
        // A bare piece without characters ends the key, and the pieces read so far are returned. A
        // quoted empty name does not come here and counts as a piece.
        if (piece.name.empty()) return out;
      }
      piece.end = i_;
      out.push_back(std::move(piece));
      skip_space();
      if (!at('.')) return out;
      ++i_;
    }
  }

  // Skips one value that is not an inline table.
  void skip_scalar_or_array() {
    if (at('"') || at('\'')) {
      char quote = line_[i_++];
      while (i_ < line_.size() && line_[i_] != quote) {
        // Backslash escapes exist only in double-quoted strings; in a single-quoted one the
        // backslash is an ordinary character.
        if (quote == '"' && line_[i_] == '\\') ++i_;
        ++i_;
      }
      ++i_;
      return;
    }
    // Separators inside brackets belong to the value. In `[1, 2], b = 3` the first comma is met at
    // depth 1 and passed, and the one after `]` at depth 0 ends the value.
    int depth = 0;
    while (i_ < line_.size()) {
      char c = line_[i_];
      if (c == '"' || c == '\'') {
        // The scanner stands on a quote here, so this call takes the string branch above and goes
        // no deeper.
        skip_scalar_or_array();
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']') {
        if (depth == 0) return;
        --depth;
      }
      if (depth == 0 && (c == ',' || c == '}' || c == ' ' || c == '\t' || c == '#')) return;
      ++i_;
    }
  }

 private:
  std::string_view line_;
  size_t i_ = 0;
};

// A key written on the failing line, with the inline tables around it.
struct KeyOnLine {
  Key prefix;  // keys of the inline tables that hold it
  Key key;
};

// Every `key = value` of the line, inline tables included.
void scan_key_values(LineScanner& scan, const Key& prefix, std::vector<KeyOnLine>& out, int depth) {
  // Keys are recorded in text order, an outer key before those of its inline table. `a.b = { c =
  // 1, d = 2 }` yields `a.b` with no prefix, then `c` and `d` with prefix `a.b`.
  for (;;) {
    Key key = scan.key();
    if (key.empty()) return;
    // Recorded before the check for `=`, so a key whose value is missing is still found.
    out.push_back({prefix, key});
    scan.skip_space();
    if (!scan.at('=')) return;
    scan.advance();
    scan.skip_space();
    // The depth limit bounds the recursion on deeply nested input.
    if (scan.at('{') && depth < 64) {
      scan.advance();
      Key inner = prefix;
      inner.insert(inner.end(), key.begin(), key.end());
      scan.skip_space();
      if (scan.at('}')) {
        scan.advance();
      } else {
        scan_key_values(scan, inner, out, depth + 1);
        scan.skip_space();
        if (scan.at('}')) scan.advance();
      }
    } else {
      scan.skip_scalar_or_array();
    }
    scan.skip_space();
    // The outermost level holds a single pair per line; only inside an inline table does a comma
    // introduce another.
    if (depth == 0 || !scan.at(',')) return;
    scan.advance();
  }
}

// Columns count characters from 1. A sequence length of 0 is taken as one byte so that the loop
// still advances, and a column beyond the line gives the line's size.
size_t byte_of_column(std::string_view line, uint32_t column) {
  size_t i = 0;
  for (uint32_t c = 1; c < column && i < line.size(); ++c) {
    size_t n = utf8_sequence_length(line.substr(i));
    i += n == 0 ? 1 : n;
  }
  return i;
}

// In `é = 1` the equals sign is at byte 3, after two characters, so its column is 3.
uint32_t column_of_byte(std::string_view line, size_t byte) {
  return static_cast<uint32_t>(count_chars(line.substr(0, std::min(byte, line.size())))) + 1;
}

// The header table that the line `line` belongs to: the last one opened before it.
void find_last_header(const toml::table& table, std::string_view text,
                      std::vector<std::string>& path, std::vector<std::string>& best,
                      toml::source_position& best_at) {
  // Only tables whose source starts with "[" in the text count, which leaves out tables not opened
  // by a header. On equal positions the later visit wins, and since a parent is considered before
  // its children, the deeper path is kept. The root is not considered, so `best` stays empty when
  // there is no header.
  auto consider = [&](const toml::table& t) {
    auto begin = t.source().begin;
    if (t.is_inline() || begin.line == 0) return;
    if (line_text(text, begin.line)
            .substr(byte_of_column(line_text(text, begin.line), begin.column), 1) != "[")
      return;
    if (std::pair(begin.line, begin.column) >= std::pair(best_at.line, best_at.column)) {
      best_at = begin;
      best = path;
    }
  };
  for (const auto& [key, node] : table) {
    path.emplace_back(key.str());
    if (auto t = node.as_table()) {
      consider(*t);
      find_last_header(*t, text, path, best, best_at);
    } else if (auto a = node.as_array()) {
      // Elements of an array of tables share the array's path; no index is added.
      for (const auto& element : *a) {
        if (auto t = element.as_table()) {
          consider(*t);
          find_last_header(*t, text, path, best, best_at);
        }
      }
    }
    path.pop_back();
  }
}

// Index of the piece of `path` that already stands in `document` as something that cannot
// take more keys (a value, or an inline table, which is closed); the last piece when the
// whole path is already defined.
size_t conflicting_piece(const toml::table* document, const std::vector<std::string>& path) {
  // With `a = 1` defined, path `a.b` stops at index 0, since a number takes no keys. With `b`
  // already in table `[a]`, it gives index 1. The path must not be empty, or the final subtraction
  // would wrap.
  const toml::table* table = document;
  for (size_t i = 0; table && i + 1 < path.size(); ++i) {
    const toml::node* node = table->get(path[i]);
    if (!node) break;
    if (auto t = node->as_table(); t && !t->is_inline()) {
      table = t;
    } else if (auto a = node->as_array(); a && !a->empty() && a->back().is_table()) {
      // In TOML, keys below an array of tables belong to its latest element.
      table = a->back().as_table();
    } else {
      return i;
    }
  }
  return path.size() - 1;
}

// Quotes a name that is empty or has other than bare characters, so that one key `a.b` reads
// differently from `b` inside `a`.
std::string display_key(const std::string& name) {
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), is_bare);
  if (bare) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<DuplicateKey> find_duplicate_key(std::string_view text,
                                               const toml::parse_error& error) {
  // toml++ gives no error code for this case, so the wording of its description is the test.
  if (error.description().find("cannot redefine existing") == std::string_view::npos)
    return std::nullopt;
  const auto where = error.source().begin;
  if (where.line == 0) return std::nullopt;
  const std::string_view line = line_text(text, where.line);
  const size_t at = byte_of_column(line, where.column);

  // The text before the failing line is sound TOML: it tells what is already defined.
  size_t line_start = 0;
  for (uint32_t l = 1; l < where.line && line_start < text.size(); ++l) {
    size_t next = text.find('\n', line_start);
    line_start = next == std::string_view::npos ? text.size() : next + 1;
  }
  std::optional<toml::table> before;
  // If this parse fails, `before` stays empty: the keys of the line are then taken from the root
  // and the last piece is blamed.
  try {
    before = toml::parse(text.substr(0, line_start));
  } catch (const toml::parse_error&) {
  }

  LineScanner scan(line);
  scan.skip_space();
  std::vector<std::string> path;  // absolute path of the repeated key
  Key written;                    // the pieces written on this line, in path order
  size_t written_from = 0;        // index in `path` of written[0]
  // A header spells its path from the root, so nothing is put before it and `written_from` stays
  // 0.
  if (scan.at('[')) {
    scan.advance();
    if (scan.at('[')) scan.advance();
    written = scan.key();
  } else {
    std::vector<KeyOnLine> keys;
    scan_key_values(scan, {}, keys, 0);
    const KeyOnLine* chosen = nullptr;
    for (const auto& k : keys) {
      // The last key starting at or before the reported place wins. In `t = { x = 1, x = 2 }` the
      // keys start at bytes 0, 6 and 13, so a place at byte 17 picks the second `x`, giving path
      // `t.x` and span columns 14 to 15.
      if (k.key.front().begin <= at) chosen = &k;
    }
    if (chosen) {
      written = chosen->prefix;
      written.insert(written.end(), chosen->key.begin(), chosen->key.end());
    }
    if (before) {
      // `before` was parsed from the top of the file, so its line numbers also hold in `text`.
      toml::source_position best_at{0, 0};
      std::vector<std::string> current;
      find_last_header(*before, text, current, path, best_at);
    }
    written_from = path.size();
  }
  if (written.empty()) return std::nullopt;
  for (const auto& piece : written) path.push_back(piece.name);

  size_t index = conflicting_piece(before ? &*before : nullptr, path);
  // A clash found within the header's own pieces has no place on this line. Raising the index to
  // the first written piece also keeps the subtraction below from wrapping.
  index = std::max(index, written_from);
  const Piece& piece = written[index - written_from];

  DuplicateKey out;
  out.message = "duplicate key `" + path[index] + "` in ";
  if (index == 0) {
    out.message += "document root";
  } else {
    std::string table;
    for (size_t i = 0; i < index; ++i) table += (i ? "." : "") + display_key(path[i]);
    out.message += "table `" + table + "`";
  }
  out.span = {where.line, column_of_byte(line, piece.begin), where.line,
              column_of_byte(line, piece.end)};
  return out;
}

}  // namespace zorvi::server::config_reading
