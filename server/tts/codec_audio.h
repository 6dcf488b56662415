// Audio codes of a posted synthesis to 24000 Hz samples with the codec, all at once (a stream's
// model loop decodes step by step with stream_frame_decoder, server/codec_frames/).
#pragma once

#include <c10/core/Device.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/yeno.h"
#include "server/codec_frames/codec_frames.h"

namespace zorvi::server {

// Code frames per codec call of a posted run: 2 seconds.
inline constexpr std::size_t kPostedDecodeChunk = 25;

// Decodes the frames (one code per codebook each) in chunks of 25 on `codec`, whose streaming
// state carries across the chunks, and returns the samples of batch entry 0. Throws when there
// is no frame or the codec gives no samples.
std::vector<float> decode_posted_frames(Yeno& codec,
                                        const std::vector<std::vector<std::uint32_t>>& frames,
                                        c10::Device device);

}  // namespace zorvi::server
