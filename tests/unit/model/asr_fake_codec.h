#pragma once
// A stand-in codec for the speech-to-text state: buffers PCM and turns every complete frame of 4
// samples into codes, codebook c of a frame being its first sample plus c.

#include <ATen/ATen.h>

#include <vector>

#include "model/asr.h"

namespace zorvi::testing {

constexpr int64_t kFrame = 4;  // samples per frame of the fake codec

class FakeCodec : public AsrCodec {
 public:
  explicit FakeCodec(int64_t codebooks, int64_t batch_override = 0)
      : codebooks_(codebooks), batch_override_(batch_override) {}
  StreamTensor encode_step(const StreamTensor& pcm, const StreamMask&) override {
    buffer_ = buffer_.concat(-1, pcm);
    if (!buffer_) return {};
    const int64_t frames = buffer_.value().size(-1) / kFrame;
    if (frames == 0) return {};
    auto [head, tail] = buffer_.split(-1, frames * kFrame);
    buffer_ = tail;
    at::Tensor first = head.value().view({head.value().size(0), frames, kFrame}).select(-1, 0);
    if (batch_override_) first = first[0].expand({batch_override_, frames});
    std::vector<at::Tensor> books;
    for (int64_t c = 0; c < codebooks_; ++c) books.push_back(first + static_cast<double>(c));
    return StreamTensor(at::stack(books, 1).to(at::kLong));
  }
  void reset_state() override { ++resets; }
  void reset_batch_idx(int64_t batch_idx, int64_t) override { slot_resets.push_back(batch_idx); }

  int resets = 0;
  std::vector<int64_t> slot_resets;

 private:
  int64_t codebooks_;
  int64_t batch_override_;
  StreamTensor buffer_;
};

}  // namespace zorvi::testing
