/*
 * Creates files and directories with explicit modes. open_private reports failure through errno
 * and leaves the descriptor to its caller; the other two turn errno into an Error, and
 * write_private_file opens its file through open_private.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorvi {

int open_private(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return -1;
  // An existing file keeps the mode it was made with; a narrow umask may have taken bits.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    // close may overwrite errno, and the caller should see why fchmod failed.
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

void create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Collects missing directories from the deepest up to the first path that exists. For a/b/c with
  // only a present, that is a/b/c and a/b, created in reverse order because mkdir needs the
  // parent.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
      throw Error("cannot create directory " + it->string() + ": " + std::strerror(errno));
    }
    if (::chmod(it->c_str(), kPrivateDirMode) != 0)
      throw Error("cannot set the mode of " + it->string() + ": " + std::strerror(errno));
  }
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open_private(path, O_WRONLY | O_TRUNC);
  if (fd < 0) throw Error("cannot create " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted before anything was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw Error("cannot write " + path.string() + ": " + reason);
    }
    // write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace zorvi
