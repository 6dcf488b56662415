#pragma once
// The daily log file "{prefix}.{YYYY-MM-DD}" (UTC date) in one directory.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvi::server::log {

// Where finished lines go; written by one thread at a time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
  virtual void flush() {}
};

class RollingFile : public LineSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens today's file for appending, creating it (and, if that fails, `dir` with its parents)
  // when missing. Throws zorvi::Error when the file cannot be opened.
  RollingFile(
      std::filesystem::path dir, std::string prefix,
      Clock now = [] { return std::chrono::system_clock::now(); });
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Starts the next day's file first when the UTC date has changed. When that file cannot be
  // created the line goes to the previous one and the failure to standard error.
  void write_line(std::string_view line) override;
  void flush() override;

  std::filesystem::path current_path() const { return dir_ / file_name(date_); }
  std::string file_name(std::string_view date) const { return prefix_ + "." + std::string(date); }

 private:
  std::FILE* open_for(const std::string& date) const;

  std::filesystem::path dir_;
  std::string prefix_;
  Clock now_;
  std::string date_;
  std::FILE* file_ = nullptr;
};

}  // namespace zorvi::server::log
