/*
 * Carries one stream's codes through the codec: a frame of code indices becomes a batch-of-one
 * int64 tensor, the codec steps once, and its output is copied back to host floats. The decoder
 * closure holds the codec's shared pointer, so the codec lives at least as long as the closure.
 */
#include "server/codec_frames/codec_frames.h"

#include <c10/core/InferenceMode.h>

#include <string>

namespace zorvi::server {

at::Tensor codes_tensor(const std::vector<std::vector<std::uint32_t>>& frames, std::size_t first,
                        std::size_t count, c10::Device device) {
  // The first frame sets the codebook count, so `frames[first]` must exist even when `count` is 0.
  const auto books = static_cast<std::int64_t>(frames[first].size());
  at::Tensor t = at::empty({1, books, static_cast<std::int64_t>(count)}, at::kLong);
  auto acc = t.accessor<std::int64_t, 3>();
  for (std::size_t f = 0; f < count; ++f) {
    const auto& frame = frames[first + f];
    if (static_cast<std::int64_t>(frame.size()) != books) {
      throw Error("audio frames of " + std::to_string(books) + " and " +
                  std::to_string(frame.size()) + " codebooks");
    }
    for (std::int64_t c = 0; c < books; ++c) acc[0][c][static_cast<std::int64_t>(f)] = frame[c];
  }
  return t.to(device);
}

std::vector<float> samples_of(const at::Tensor& pcm) {
  // The pointer range below is a plain copy, which needs the elements adjacent in host memory.
  const at::Tensor row = pcm[0][0].to(at::kCPU, at::kFloat).contiguous();
  const float* p = row.data_ptr<float>();
  return std::vector<float>(p, p + row.numel());
}

CodecFrameDecoder stream_frame_decoder(std::shared_ptr<Yeno> codec, c10::Device device) {
  return [codec = std::move(codec), device](const std::vector<std::uint32_t>& codes) {
    return tensor_errors([&]() -> std::optional<std::vector<float>> {
      c10::InferenceMode inference;
      StreamTensor pcm =
          codec->decode_step(StreamTensor(codes_tensor({codes}, 0, 1, device)), StreamMask());
      if (!pcm.has_value()) return std::nullopt;
      return samples_of(pcm.value());
    });
  };
}

}  // namespace zorvi::server
