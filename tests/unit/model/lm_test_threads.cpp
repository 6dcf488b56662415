// The unit tests run many small tensors, eight test processes at a time: intra-op threads only
// oversubscribe the machine (a step then takes 100 times longer under load). One thread each.

#include <ATen/Parallel.h>

namespace {

const bool kSingleThreaded = [] {
  at::set_num_threads(1);
  return true;
}();

}  // namespace
