/*
 * Loads a file in one go, decodes and resamples all of it, then cuts the requested window out of
 * the result. Window positions are counted at the output rate, so the range can be checked only
 * after resampling, against the number of samples that really came out. File failures become Io
 * errors with the system's text, while a window that does not fit becomes a Message error.
 */
#include "audio/audio_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/decode.h"
#include "audio/resample.h"

namespace zorvi::audio {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

AudioError io_error(int errnum) {
  return AudioError(AudioError::Kind::Io, std::strerror(errnum));
}

// Reads a whole regular file. Anything else (a folder, a FIFO, a device such as /dev/zero)
// is refused before a byte is read, so a stray path can neither block nor fill memory.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can tell
  // what it is.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw io_error(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw io_error(errno);
  if (S_ISDIR(st.st_mode)) throw io_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw AudioError(AudioError::Kind::Io, "not a regular file");

  // The size is taken once: bytes appended later are not read, and a shorter read is trimmed by
  // the resize below.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(errno);
    if (n == 0) break;  // the file shrank while we read it
    done += std::size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

// Double to unsigned with saturation: negative values and NaN give 0.
template <class U>
U saturate(double v) {
  // Written as a negation because each comparison with NaN is false; casting NaN or a negative
  // value to unsigned must not be reached.
  if (!(v > 0)) return 0;
  // For 64 bits the maximum rounds up to 2^64 as a double, which the cast cannot represent, hence
  // >= and not >.
  if (v >= double(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(v);
}

}  // namespace

std::vector<float> load_audio_file(double sample_rate, const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return decode_audio_bytes_at_rate(bytes, saturate<std::uint32_t>(sample_rate));
}

WindowRange audio_window_range(std::size_t length, double sample_rate, double start_seconds,
                               double duration_seconds) {
  const auto rate = saturate<std::uint32_t>(sample_rate);
  // At 24000 Hz a start of 0.5 s gives sample 12000; a negative start becomes 0.
  const auto start = saturate<std::uint64_t>(std::floor(start_seconds * sample_rate));
  const auto n = saturate<std::uint64_t>(std::floor(duration_seconds * sample_rate));
  // Subtracting after the first test avoids an overflow in start + n. With length 48000 and start
  // 36000, n may be 12000 but not 12001; an empty window at the very end passes.
  if (start > length || n > length - start) {
    throw AudioError(AudioError::Kind::Message,
                     "audio file too short: the window needs samples " + std::to_string(start) +
                         " to " + std::to_string(start + n) + " but the file has " +
                         std::to_string(length) + " at " + std::to_string(rate) + " Hz");
  }
  return {start, n};
}

std::vector<float> load_audio_window(double sample_rate, double start_seconds,
                                     double duration_seconds, std::filesystem::path path) {
  std::vector<float> samples = load_audio_file(sample_rate, path);
  const WindowRange w =
      audio_window_range(samples.size(), sample_rate, start_seconds, duration_seconds);
  // A window over the whole file hands the vector on without copying it.
  if (w.start == 0 && w.count == samples.size()) return samples;
  return {samples.begin() + std::ptrdiff_t(w.start),
          samples.begin() + std::ptrdiff_t(w.start + w.count)};
}

}  // namespace zorvi::audio
