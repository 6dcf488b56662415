// The compute device every model is built on.
#pragma once

#include <c10/core/Device.h>

namespace zorvi::server {

// The CPU when `cpu` is set, otherwise CUDA device 0; throws Error when there is none.
c10::Device open_device(bool cpu);

}  // namespace zorvi::server
