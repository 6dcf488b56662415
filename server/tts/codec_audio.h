// Audio codes of a synthesis to 24000 Hz samples with the codec: all at once after a posted
// run, or step by step in a stream's model loop.
#pragma once

#include <c10/core/Device.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/yeno.h"
#include "server/tts/stream_loop.h"

namespace zorvi::server {

// Code frames per codec call of a posted run: 2 seconds.
inline constexpr std::size_t kPostedDecodeChunk = 25;

// Decodes the frames (one code per codebook each) in chunks of 25 on `codec`, whose streaming
// state carries across the chunks, and returns the samples of batch entry 0. Throws when there
// is no frame or the codec gives no samples.
std::vector<float> decode_posted_frames(Yeno& codec,
                                        const std::vector<std::vector<std::uint32_t>>& frames,
                                        c10::Device device);

// A stream's per-step decoder over its own codec copy.
TtsFrameDecoder stream_frame_decoder(std::shared_ptr<Yeno> codec, c10::Device device);

}  // namespace zorvi::server
