/*
 * Decodes a finished run of code frames into one sample vector, feeding the codec chunk by chunk
 * in frame order and joining the resulting blocks.
 */
#include "server/tts/codec_audio.h"

#include <ATen/ATen.h>

#include "base/error.h"
#include "server/codec_frames/codec_frames.h"

namespace zorvi::server {

std::vector<float> decode_posted_frames(Yeno& codec,
                                        const std::vector<std::vector<std::uint32_t>>& frames,
                                        c10::Device device) {
  if (frames.empty()) throw Error("no audio frame to decode");
  return tensor_errors([&] {
    std::vector<at::Tensor> blocks;
    for (std::size_t c = 0; c < frames.size(); c += kPostedDecodeChunk) {
      // The last chunk may be short: 60 frames are decoded as 25, 25 and 10.
      const std::size_t n = std::min(kPostedDecodeChunk, frames.size() - c);
      StreamTensor pcm =
          codec.decode_step(StreamTensor(codes_tensor(frames, c, n, device)), StreamMask());
      // A call may return no audio, so there can be fewer blocks than chunks.
      if (pcm.has_value()) blocks.push_back(pcm.value());
    }
    if (blocks.empty()) throw Error("the codec gave no audio");
    return samples_of(at::cat(blocks, 2));
  });
}

}  // namespace zorvi::server
