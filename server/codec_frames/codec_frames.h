// Codec code frames and the tensors the codec takes and gives, shared by the services that
// decode model codes step by step: code frames to a (1, codebooks, frames) tensor, samples
// back out, and one stream's per-step decoder over its own codec copy.
#pragma once

#include <c10/core/Device.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <ATen/ATen.h>

#include "base/error.h"
#include "model/yeno.h"

namespace zorvi::server {

// One step's audio codes (one per codebook) to its samples, or nothing while the codec has no
// frame to give. Throws Error on a codec failure.
using CodecFrameDecoder =
    std::function<std::optional<std::vector<float>>(const std::vector<std::uint32_t>& codes)>;

// Frames [first, first + count) as (1, codebooks, count) int64 on `device`: the codec's
// lookups take 64-bit indices. Frames of unequal length throw Error.
at::Tensor codes_tensor(const std::vector<std::vector<std::uint32_t>>& frames, std::size_t first,
                        std::size_t count, c10::Device device);

// Batch 0, channel 0 of a (batch, channel, samples) tensor, as f32 on the host.
std::vector<float> samples_of(const at::Tensor& pcm);

// Runs `f`, turning the tensor library's errors into ours (without the backtrace).
template <class F>
auto tensor_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const c10::Error& e) {
    throw Error(e.what_without_backtrace());
  }
}

// A stream's per-step decoder over its own codec copy.
CodecFrameDecoder stream_frame_decoder(std::shared_ptr<Yeno> codec, c10::Device device);

}  // namespace zorvi::server
