/*
 * Reads the descriptor limit and counts open descriptors through /proc. Where either is unknown
 * the two queries give SIZE_MAX, so the accept loop does not hold back; a raise that cannot read
 * the limit gives 0.
 */
#include "server/http/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>

namespace zorvi::server {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur;
}

std::size_t descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return SIZE_MAX;  // cannot tell: let the accept itself fail
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  --open;  // the folder's own descriptor
  // With a limit of 1024 and 1000 entries listed, 999 are open and 25 left; the comparison keeps
  // the unsigned subtraction from wrapping.
  return open >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur) - open;
}

}  // namespace zorvi::server
