#pragma once
// Speech-to-text generation: 24 kHz PCM in, words with start and stop times out, for one stream or
// a fixed number of batch slots that start and stop on their own. Once per codec frame the model
// gets every active slot's previous frame codes and previous text token and predicts the next
// text token, which is assembled into words.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/asr_events.h"
#include "model/conditioners.h"
#include "model/lm.h"
#include "model/lm_generation_model.h"
#include "model/streaming.h"
#include "model/yeno.h"

namespace zorvi {

// What the state needs of the codec: PCM (batch, 1, samples) to codes (batch, codebooks, frames).
class AsrCodec {
 public:
  virtual ~AsrCodec() = default;
  // Nothing while less than a frame is buffered.
  virtual StreamTensor encode_step(const StreamTensor& pcm, const StreamMask& mask) = 0;
  virtual void reset_state() = 0;
  virtual void reset_batch_idx(int64_t batch_idx, int64_t batch_size) = 0;
};

// The codec the services hand over.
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

// Called once per model step, before the model runs, with the step's text input (batch, 1) and
// one (batch, 1) audio input per codebook. Its exceptions are swallowed: it cannot fail a step.
using AsrStepCallback =
    std::function<void(const at::Tensor& text, const std::vector<at::Tensor>& audio)>;

class AsrState {
 public:
  // Resets the model's main transformer, the codec and every slot.
  AsrState(size_t batch_size, uint64_t asr_delay_in_tokens, double temperature,
           std::unique_ptr<AsrCodec> codec, std::unique_ptr<GenerationModel> lm);
  // Takes the connection's (or module's) codec and model.
  AsrState(size_t batch_size, uint64_t asr_delay_in_tokens, double temperature, Yeno codec,
           MultistreamLm lm)
      : AsrState(batch_size, asr_delay_in_tokens, temperature,
                 std::make_unique<YenoAsrCodec>(std::move(codec)),
                 std::make_unique<MultistreamLm>(std::move(lm))) {}

  // Restarts one slot for a new stream: its record, its transformer slot, its codec slot.
  void reset_batch_idx(size_t batch_idx);

  // One model step per frame the codec completes from this PCM; the events of all of them in
  // frame order. A slot whose mask flag is false keeps its record and gets no events.
  std::vector<AsrEvent> step_audio(at::Tensor pcm, const Condition* condition,
                                   const StreamMask& mask, const AsrStepCallback& callback = {});

  // The text input of the next step: text_in_vocab_size - 1 for a slot at its first step, else
  // the slot's last token.
  at::Tensor text_input() const;

  // Slots of a batch larger than 1 whose logits held NaN or infinity in the last step_audio call:
  // their token was not taken and their stream should be ended. (With one slot such logits fail
  // the step instead.)
  const std::vector<size_t>& faulty_slots() const { return faulty_slots_; }

  uint64_t model_step_idx() const { return model_step_idx_; }
  size_t batch_size() const { return slots_.size(); }
  const AsrSlotState& slot(size_t batch_idx) const { return slots_.at(batch_idx); }
  uint64_t asr_delay_in_tokens() const { return asr_delay_in_tokens_; }
  at::Device device() const { return device_; }

 private:
  std::unique_ptr<AsrCodec> codec_;
  std::unique_ptr<GenerationModel> lm_;
  at::Device device_;
  std::vector<AsrSlotState> slots_;
  uint64_t asr_delay_in_tokens_;
  uint64_t model_step_idx_ = 0;
  double temperature_;
  std::vector<size_t> faulty_slots_;
};

// Argmax over `dim` at a temperature at or below 0; else Gumbel-max sampling: the argmax of
// logits - temperature * ln(-ln u), u uniform in [1e-7, 0.999) from the device's random source.
at::Tensor sample_token(const at::Tensor& logits, double temperature, int64_t dim);

}  // namespace zorvi
