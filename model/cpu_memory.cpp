#include "model/cpu_memory.h"

#include <malloc.h>

namespace zorvi {

void keep_step_memory_in_heap() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 32 << 20;  // glibc's largest accepted value on 64-bit systems
  constexpr int kTrimThreshold = 1 << 30;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_MAX, 0);  // blocks past the threshold too
#endif
}

}  // namespace zorvi
