/*
 * Appends lines to a file named after the UTC date, and changes files when a write finds that the
 * date has changed. The constructor opens the first file or throws, so write_line and flush can
 * rely on file_ being non-null. Nothing is locked here, so calls must come from one thread at a
 * time.
 */
#include "server/logging/rolling_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/private_file.h"
#include "server/logging/format.h"

namespace zorvi::server::log {

RollingFile::RollingFile(std::filesystem::path dir, std::string prefix, Clock now)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), now_(std::move(now)) {
  date_ = format_utc_date(now_());
  file_ = open_for(date_);
  if (file_ == nullptr) {
    try {
      create_private_directories(dir_);
    } catch (...) {
      // Reported below, by the failed open.
    }
    file_ = open_for(date_);
  }
  if (file_ == nullptr) {
    throw Error("cannot open log file " + current_path().string() + ": " + std::strerror(errno));
  }
}

RollingFile::~RollingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::FILE* RollingFile::open_for(const std::string& date) const {
  const int fd = open_private(dir_ / file_name(date), O_WRONLY | O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only on success; after a failure it must be closed here or it
  // would leak.
  if (file == nullptr) ::close(fd);
  return file;
}

void RollingFile::write_line(std::string_view line) {
  std::string today = format_utc_date(now_());
  if (today != date_) {
    // The next file is opened before the old one is closed, so a failed open still leaves a file
    // to write to.
    if (std::FILE* next = open_for(today)) {
      std::fclose(file_);
      file_ = next;
      date_ = today;
    } else {
      // Copied first, because later library calls may change errno.
      std::string reason = std::strerror(errno);
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", reason.c_str());
      date_ = today;  // keep the old file for today; try again at the next date change
    }
  }
  std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFile::flush() {
  std::fflush(file_);
}

}  // namespace zorvi::server::log
