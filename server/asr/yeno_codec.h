// The Yeno codec seen through the speech-to-text state's codec interface.
#pragma once

#include <utility>

#include "model/asr.h"
#include "model/yeno.h"

namespace zorvi::server::asr {

// Adapts a Yeno to the codec interface that the speech-to-text state works with, forwarding each
// call unchanged to the object it holds by value. AsrModule::new_state() makes one for each state
// it builds.
class YenoAsrCodec : public AsrCodec {
 public:
  explicit YenoAsrCodec(Yeno codec) : codec_(std::move(codec)) {}
  StreamTensor encode_step(const StreamTensor& pcm, const StreamMask& mask) override {
    return codec_.encode_step(pcm, mask);
  }
  void reset_state() override { codec_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) override {
    codec_.reset_batch_idx(batch_idx, batch_size);
  }

 private:
  Yeno codec_;
};

}  // namespace zorvi::server::asr
