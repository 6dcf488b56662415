/*
 * Turns a call's tensors into plain id vectors, appends them to a log and builds the reply from a
 * script fixed at construction, so a test can steer a generation state and then read back what it
 * fed the model. Both forward entry points end in `record` and both sampling ones in `sample`; the
 * length of the log before the append is the call number passed to the script's callbacks. Replies
 * from these two do not depend on the input tensors. Resets are logged as well but clear neither
 * log, so call numbers run on across a reset.
 */
#pragma once
// A recording stand-in for the speech language model behind the generation states: it keeps the
// inputs of every call and answers with scripted logits and audio tokens.

#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <vector>

#include "model/lm_generation_model.h"

namespace zorvi::testing {

struct FakeCall {
  std::optional<std::vector<int64_t>> text;                // one id per batch row
  std::vector<std::optional<std::vector<int64_t>>> audio;  // per codebook, one id per row
  // Set for calls through `forward_cross`; the cross-attention source itself is not kept.
  bool cross = false;
  bool has_condition = false;
  std::vector<bool> mask;  // empty for no mask
};

struct FakeSampleCall {
  std::optional<uint32_t> text_token;
  AcousticDelayForcing forcing;
  // Unset for plain sampling, the guidance factor for `sample_audio_cfg`, so it also tells which
  // entry point was used.
  std::optional<double> alpha;
};

class FakeLm : public GenerationModel {
 public:
  struct Script {
    uint64_t audio_vocab = 100;
    uint64_t text_vocab = 50;
    size_t audio_inputs = 3;
    // Length of the default sampling reply. With nullopt, sampling returns nothing even if `audio`
    // is set.
    std::optional<size_t> slices = 3;
    size_t extra_heads = 0;
    int64_t logits_batch = 1;  // batch of the logits the fake returns
    // Logits of row b at forward call n (0-based); default: all zero but `text_argmax`.
    std::function<std::vector<float>(size_t call, int64_t row)> logits;
    // Has to be below `text_vocab`, as it indexes the logits; ignored once `logits` is set.
    uint32_t text_argmax = 7;
    // Audio tokens of sampling call n; default: 10 * (n + 1) + k.
    std::function<std::vector<uint32_t>(size_t call)> audio;
  };

  explicit FakeLm(Script script) : script_(std::move(script)) {}

  LmOutput forward(std::optional<at::Tensor> text, std::vector<std::optional<at::Tensor>> audio,
                   const Condition* condition, const StreamMask* mask) override {
    return record(std::move(text), std::move(audio), false, condition, mask);
  }
  LmOutput forward_cross(std::optional<at::Tensor> text,
                         std::vector<std::optional<at::Tensor>> audio, const at::Tensor&,
                         const Condition* condition, const StreamMask* mask) override {
    return record(std::move(text), std::move(audio), true, condition, mask);
  }
  // Head j answers with the constant j for each batch row (head 0 zeros, head 1 ones), so a test
  // can tell the heads apart.
  std::vector<at::Tensor> run_extra_heads(const at::Tensor& hidden) override {
    std::vector<at::Tensor> out;
    for (size_t j = 0; j < script_.extra_heads; ++j) {
      out.push_back(at::zeros({hidden.size(0), 1, 2}) + static_cast<double>(j));
    }
    return out;
  }
  std::optional<std::vector<uint32_t>> sample_audio(const at::Tensor&, std::optional<uint32_t> text,
                                                    const AcousticDelayForcing& forcing,
                                                    TokenSampler&) override {
    return sample(text, forcing, std::nullopt);
  }
  std::optional<std::vector<uint32_t>> sample_audio_cfg(const at::Tensor&, double alpha,
                                                        std::optional<uint32_t> text,
                                                        const AcousticDelayForcing& forcing,
                                                        TokenSampler&) override {
    return sample(text, forcing, alpha);
  }
  void reset_state() override { ++resets; }
  // Keeps the slot index and drops the second argument.
  void reset_batch_idx(int64_t batch_idx, int64_t) override { slot_resets.push_back(batch_idx); }

  uint64_t audio_vocab_size() const override { return script_.audio_vocab; }
  uint64_t text_in_vocab_size() const override { return script_.text_vocab; }
  size_t num_audio_inputs() const override { return script_.audio_inputs; }
  std::optional<size_t> num_slices() const override { return script_.slices; }
  size_t num_extra_heads() const override { return script_.extra_heads; }
  at::Device device() const override { return at::kCPU; }
  at::ScalarType dtype() const override { return at::kFloat; }

  std::vector<FakeCall> calls;
  std::vector<FakeSampleCall> samples;
  int resets = 0;
  std::vector<int64_t> slot_resets;

 private:
  // Copies the ids out, so later in-place changes to the tensor cannot alter the log. The
  // conversion to int64 and to contiguous memory must come before the raw read; a {2, 1} tensor
  // gives two entries, one per batch row.
  static std::vector<int64_t> ids_of(const at::Tensor& t) {
    const at::Tensor flat = t.reshape({-1}).to(at::kLong).contiguous();
    return {flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel()};
  }

  LmOutput record(std::optional<at::Tensor> text, std::vector<std::optional<at::Tensor>> audio,
                  bool cross, const Condition* condition, const StreamMask*) {
    FakeCall call;
    if (text) call.text = ids_of(*text);
    for (auto& a : audio) {
      call.audio.push_back(a ? std::optional<std::vector<int64_t>>(ids_of(*a)) : std::nullopt);
    }
    call.cross = cross;
    call.has_condition = condition != nullptr;
    // Read before the push, so the first call is number 0.
    const size_t n = calls.size();
    calls.push_back(std::move(call));
    const int64_t b = script_.logits_batch;
    at::Tensor logits = at::zeros({b, 1, static_cast<int64_t>(script_.text_vocab)});
    for (int64_t row = 0; row < b; ++row) {
      if (script_.logits) {
        const auto v = script_.logits(n, row);
        // Indexing yields views, so the copy lands in `logits` itself; a vector that does not
        // broadcast to `text_vocab` values makes it throw.
        logits[row][0].copy_(at::tensor(v));
      } else {
        logits[row][0][script_.text_argmax] = 1.0f;
      }
    }
    return {logits, at::zeros({b, 1, 4})};
  }

  std::optional<std::vector<uint32_t>> sample(std::optional<uint32_t> text,
                                              const AcousticDelayForcing& forcing,
                                              std::optional<double> alpha) {
    const size_t n = samples.size();
    samples.push_back({text, forcing, alpha});
    // Checked after the call is logged, so a model without slices still shows its sampling calls.
    if (!script_.slices) return std::nullopt;
    if (script_.audio) return script_.audio(n);
    std::vector<uint32_t> out;
    // With three slices, call 0 gives 10, 11, 12 and call 1 gives 20, 21, 22: up to ten slices, a
    // token names both its step and its codebook.
    for (size_t k = 0; k < *script_.slices; ++k)
      out.push_back(static_cast<uint32_t>(10 * (n + 1) + k));
    return out;
  }

  Script script_;
};

}  // namespace zorvi::testing
