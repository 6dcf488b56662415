// Strict JSON reader (RFC 8259) that decodes straight into records, with the texts, paths and
// line/column positions that request-body refusals report.
//
// The reader works on the whole body in memory and stops at the first failure. A failure is
// either malformed JSON (syntax, end of input, nesting, number range) or well-formed JSON that
// does not fit the record (missing, duplicate, wrong type, wrong value, wrong length).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::server::json {

// Containers may nest this deep; the outermost counts as level 1.
inline constexpr int kMaxNesting = 128;

class ReadFailure : public std::exception {
 public:
  ReadFailure(bool malformed, std::string text) : malformed_(malformed), text_(std::move(text)) {}

  bool malformed() const { return malformed_; }
  // "path: text at line L column C" (the path only when the failure lies inside a member).
  std::string message() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  friend class Reader;
  bool malformed_;
  std::string text_;
  std::optional<std::pair<std::size_t, std::size_t>> line_column_;
  std::string path_;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // One field of a record: how to read its value (the reader is positioned at the value).
  struct Field {
    std::string_view name;
    bool required;
    std::function<void(Reader&)> read;
  };

  // An object whose members name the fields, or an array of all field values in order.
  // `record` names the record in texts ("TtsQuery").
  void read_struct(std::string_view record, std::span<const Field> fields);

  std::string read_string();
  std::uint64_t read_u64(std::string_view expected);  // "u64" or "usize"
  double read_f64();
  bool read_bool();
  std::vector<std::string> read_string_list();

  // null gives an absent value; anything else is read by `read`.
  template <class T, class F>
  std::optional<T> read_optional(F&& read) {
    if (skip_whitespace() == 'n') {
      eat();
      read_ident("ull");
      return std::nullopt;
    }
    return std::optional<T>(read(*this));
  }

 private:
  static constexpr int kEnd = -1;

  int skip_whitespace();
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd; }
  void eat() { ++pos_; }
  int next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : kEnd; }

  // Failures at the current position, or one past it (the byte that was looked at).
  [[noreturn]] void fail_here(bool malformed, std::string text);
  [[noreturn]] void fail_peek(bool malformed, std::string text);
  // A record-level failure whose position the enclosing value fixes.
  [[noreturn]] void fail_data(std::string text);
  void fix_position(ReadFailure& f);
  // Runs the reading of one value; a record-level failure from it takes the position where the
  // reading stopped.
  template <class F>
  auto positioned(F&& read) -> decltype(read()) {
    try {
      return read();
    } catch (ReadFailure& f) {
      fix_position(f);
      throw;
    }
  }

  void read_ident(std::string_view rest);
  // After the opening quote; validates escapes and UTF-8 unless `ignore`.
  std::string read_string_body(bool ignore);
  void read_escape(std::string& out, bool ignore);
  std::uint16_t read_hex4();

  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number read_number();
  void skip_number();
  void skip_value();
  // The "invalid type" failure for the value that starts here, which is read to name it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  void enter();
  void leave() { --depth_; }
  void end_array();
  void end_object();
  std::string path_text() const;

  struct Segment {
    bool index;
    std::string text;
  };
  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<Segment> path_;
};

}  // namespace zorvi::server::json
