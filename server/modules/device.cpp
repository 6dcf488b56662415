/*
 * Chooses the device the models are built on: the CPU on request, otherwise the first CUDA device,
 * with an error rather than a silent fallback when CUDA is unavailable.
 */
#include "server/modules/device.h"

#include <ATen/Context.h>

#include "base/error.h"

namespace zorvi::server {

c10::Device open_device(bool cpu) {
  if (cpu) return c10::Device(c10::kCPU);
  if (!at::hasCUDA()) {
    throw Error(
        "cannot open CUDA device 0: this build of libtorch has no CUDA support or no CUDA device "
        "is present (run with --cpu to use the CPU)");
  }
  if (at::getNumGPUs() < 1) throw Error("cannot open CUDA device 0: no CUDA device is present");
  return c10::Device(c10::kCUDA, 0);
}

}  // namespace zorvi::server
