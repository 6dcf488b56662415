// The unit tests run many small tensors, eight test processes at a time: intra-op threads only
// oversubscribe the machine (a step then takes 100 times longer under load). One thread each.

#include "model/cpu_threads.h"

namespace {

const bool kSingleThreaded = [] {
  zorvi::set_cpu_threads(1);
  return true;
}();

}  // namespace
