/*
 * Reserves a unique base path for a session's logs by creating its JSON file. claim_session_log
 * turns the clock into microseconds, builds a candidate with session_log_name and tries to create
 * the file, moving to the next microsecond while the name is taken. Once a file is its own,
 * write_all fills it and the base path, without extension, is returned.
 */
#include "server/session/session_log_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/private_file.h"

namespace zorvi::server {

namespace {
// Past this many taken names in a row something else is wrong; give up with an error.
constexpr int kMaxNameClashes = 1000;

void write_all(int fd, const std::string& text, const std::filesystem::path& path) {
  std::size_t done = 0;
  // One write may take only part of the text, so each pass continues from `done`; a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

std::string session_log_name(const std::string& instance_name, const std::string& kind,
                             std::uint64_t secs, std::uint64_t micros) {
  return instance_name + "-" + kind + "-" + std::to_string(secs) + "-" + std::to_string(micros);
}

std::filesystem::path claim_session_log(const std::filesystem::path& log_dir,
                                        const std::string& instance_name, const std::string& kind,
                                        const std::string& json,
                                        std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // Checked before the cast to unsigned, which would turn a negative time into a huge one.
  if (since_epoch.count() < 0) throw Error("system clock is set before the Unix epoch");
  const auto total_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
  for (int attempt = 0; attempt < kMaxNameClashes; ++attempt) {
    const std::uint64_t t = total_micros + static_cast<std::uint64_t>(attempt);
    // Splitting after adding the attempt carries into the seconds: 1999999 plus attempt 1 is
    // 2000000, named "2-0".
    const auto base = log_dir / session_log_name(instance_name, kind, t / 1000000, t % 1000000);
    // Appended as text because replace_extension would cut an instance name at its last dot.
    const auto json_path = std::filesystem::path(base.string() + ".json");
    const int fd = open_private(json_path, O_WRONLY | O_EXCL);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw Error("cannot create " + json_path.string() + ": " + std::strerror(errno));
    try {
      write_all(fd, json, json_path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0)
      throw Error("cannot write " + json_path.string() + ": " + std::strerror(errno));
    return base;
  }
  throw Error("no free session log name in " + log_dir.string());
}

}  // namespace zorvi::server
