// The element type a module's language model is loaded in.
#pragma once

#include <optional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

namespace zorvi::server {

// `dtype_override` when set ("u8", "i64", "bf16", "f16", "f32", "f64"); otherwise bf16 on CUDA
// and f32 on the CPU. Any other name fails with "cannot parse '{}' as a dtype"; "u32", which
// this tensor library cannot hold, fails with its own message.
c10::ScalarType model_dtype(const std::optional<std::string>& dtype_override,
                            const c10::Device& device);

}  // namespace zorvi::server
