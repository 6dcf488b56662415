// The unit tests run many small tensors, eight test processes at a time: intra-op threads only
// oversubscribe the machine (a step then takes 100 times longer under load). One thread each.

#include <ATen/Parallel.h>
#include <dlfcn.h>

namespace {

const bool kSingleThreaded = [] {
  at::set_num_threads(1);
  // OpenBLAS keeps a pool of its own that libtorch's setting does not reach.
  using SetThreads = void (*)(int);
  if (auto* f = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) f(1);
  return true;
}();

}  // namespace
