#pragma once
// Streaming 1-D convolutions of the codec, laid out (batch, channels, time).
//
// NormConv1d / NormConvTr1d hold the weights (weight norm folded in at load); the streamable
// wrappers accept chunks of any length and return exactly the frames that a causal pass over
// the whole signal would have produced for the samples seen so far. Downsample and Upsample are
// the learnt strided pair between the codec's transformers and its quantiser.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "model/streaming.h"
#include "model/weights.h"

namespace zorvi {

enum class ConvNorm { None, WeightNorm, SpectralNorm, GroupNorm };

// How a convolution's left (and right) padding is filled.
enum class PadMode { Constant, Reflect, Replicate };

// Pads the last dimension: zeros (Constant) or copies of the edge samples (Replicate).
at::Tensor pad1d(const at::Tensor& x, int64_t left, int64_t right, PadMode mode);

struct ConvSettings {
  int64_t padding = 0;
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t groups = 1;
};

// Group norm over the output channels in a single group (non-causal convolutions only).
struct ConvGroupNorm {
  at::Tensor weight;
  at::Tensor bias;
};

class NormConv1d {
 public:
  // Reads "conv.weight" (or conv.weight_g / conv.weight_v under weight norm) and "conv.bias".
  static NormConv1d create(int64_t in, int64_t out, int64_t kernel, bool causal, ConvNorm norm,
                           bool bias, ConvSettings settings, const ModelWeights& weights);

  NormConv1d(at::Tensor weight, std::optional<at::Tensor> bias, ConvSettings settings,
             std::optional<ConvGroupNorm> group_norm = std::nullopt);

  // Convolution, bias, then the group norm when there is one.
  at::Tensor forward(const at::Tensor& x) const;
  // Convolution and bias only: what the streaming step applies.
  at::Tensor conv(const at::Tensor& x) const;

  const at::Tensor& weight() const { return layer_.weight; }
  const ConvSettings& settings() const { return settings_; }
  const Conv1d& layer() const { return layer_; }

 private:
  Conv1d layer_;
  ConvSettings settings_;
  std::optional<ConvGroupNorm> group_norm_;
};

class NormConvTr1d {
 public:
  // Reads "convtr.bias" then "convtr.weight" (or convtr.weight_g / convtr.weight_v). A
  // channel-wise layer (in = out = groups) is expanded to a dense diagonal weight, groups 1.
  static NormConvTr1d create(int64_t in, int64_t out, int64_t kernel, bool causal, ConvNorm norm,
                             bool bias, int64_t stride, int64_t groups,
                             const ModelWeights& weights);

  NormConvTr1d(at::Tensor weight, std::optional<at::Tensor> bias, int64_t stride, int64_t groups,
               std::optional<ConvGroupNorm> group_norm = std::nullopt);

  // Output length is (time - 1) * stride + kernel.
  at::Tensor forward(const at::Tensor& x) const;

  // forward(x) through frame_weight_, with a streaming step's carried overlap (which holds the
  // bias already) in place of the bias over the first frames, split after `split` frames
  // (kernels::overlap_frames); nothing where that does not apply (a group norm, no frame weight).
  std::optional<kernels::OverlapOutputs> overlapped(const at::Tensor& x,
                                                    const std::optional<at::Tensor>& carried,
                                                    int64_t split) const;

  const at::Tensor& weight() const { return weight_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  int64_t stride() const { return stride_; }
  int64_t groups() const { return groups_; }

 private:
  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
  int64_t stride_;
  int64_t groups_;
  std::optional<ConvGroupNorm> group_norm_;
  // The weight as (out x kernel, in) rows: the output is the product of the input frames with
  // it, overlapped and added (on the CPU, groups 1 only).
  std::optional<at::Tensor> frame_weight_;
};

// Turns a channel-wise transposed-convolution weight (channels, 1, k) into the equivalent dense
// one (channels, channels, k), zero off the diagonal.
at::Tensor expand_channelwise_weight(const at::Tensor& weight);

// What a streaming convolution's step returns under a ConvFinish: the sum (nothing when not
// kept) and its activation (nothing without one), both nothing when the step completes no frame.
struct ConvStep {
  StreamTensor sum;
  StreamTensor activated;
};

class StreamableConv1d {
 public:
  // The NormConv1d is read under "conv"; a kernel smaller than the stride is refused.
  static StreamableConv1d create(int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                 int64_t dilation, int64_t groups, bool bias, bool causal,
                                 ConvNorm norm, PadMode pad_mode, const ModelWeights& weights);

  StreamableConv1d(NormConv1d conv, bool causal, PadMode pad_mode);

  // Whole-signal pass: pads both ends so that the last partial frame is completed.
  at::Tensor forward(const at::Tensor& x) const;

  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  // The step with `finish` applied to its output frames; a residual must hold as many frames as
  // the step completes.
  ConvStep step(const StreamTensor& x, const StreamMask& mask, const ConvFinish& finish);
  // The step, then `pointwise` (kernel 1, stride 1, no state of its own) over its output with
  // `pointwise_finish` (Conv1d::forward_then_pointwise): a residual block's two convolutions,
  // whose residual must hold frames_completed_by(x's frames) frames.
  ConvStep step_then_pointwise(const StreamTensor& x, const StreamMask& mask,
                               const ConvFinish& finish, const Conv1d& pointwise,
                               const ConvFinish& pointwise_finish);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

  // Whether every step returns exactly as many frames as it is given (kernel 1, stride 1).
  bool frame_for_frame() const;
  // Output frames a step of `samples` input frames would complete.
  int64_t frames_completed_by(int64_t samples) const;
  const NormConv1d& conv() const { return conv_; }
  // Input samples received but not yet consumed by a complete output frame.
  const std::optional<at::Tensor>& pending_input() const { return pending_input_; }

 private:
  int64_t effective_kernel() const;
  int64_t padding_total() const;
  // A step's bookkeeping (left padding, carried frames, their merge under the mask) around
  // `convolve`(carried frames or nothing, frames), which convolves them.
  ConvStep step_with(const StreamTensor& x, const StreamMask& mask,
                     const std::function<kernels::ConvOutputs(const std::optional<at::Tensor>&,
                                                              const at::Tensor&)>& convolve);

  NormConv1d conv_;
  bool causal_;
  PadMode pad_mode_;
  int64_t kernel_size_;
  std::optional<at::Tensor> pending_input_;
  bool left_pad_done_ = false;
};

class StreamableConvTr1d {
 public:
  // The NormConvTr1d is read under "convtr".
  static StreamableConvTr1d create(int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                   int64_t groups, bool bias, bool causal, ConvNorm norm,
                                   const ModelWeights& weights);

  StreamableConvTr1d(NormConvTr1d convtr, bool causal);

  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

  const NormConvTr1d& convtr() const { return convtr_; }
  // The overlapping tail of the previous output (bias included), still to be added to.
  const std::optional<at::Tensor>& pending_output() const { return pending_output_; }

 private:
  NormConvTr1d convtr_;
  bool causal_;
  int64_t kernel_size_;
  std::optional<at::Tensor> pending_output_;
};

// Learnt strided convolution from the 25 Hz latent to the 12.5 Hz one (kernel 2 x stride).
class Downsample {
 public:
  static Downsample create(int64_t stride, int64_t dim, bool causal, bool learnt,
                           const ModelWeights& weights);
  explicit Downsample(StreamableConv1d conv) : conv_(std::move(conv)) {}

  at::Tensor forward(const at::Tensor& x) const { return conv_.forward(x); }
  StreamTensor step(const StreamTensor& x, const StreamMask& mask) { return conv_.step(x, mask); }
  void reset_state() { conv_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx) { conv_.reset_batch_idx(batch_idx); }
  const StreamableConv1d& conv() const { return conv_; }

 private:
  StreamableConv1d conv_;
};

// Learnt channel-wise transposed convolution back from 12.5 Hz to 25 Hz (kernel 2 x stride).
class Upsample {
 public:
  static Upsample create(int64_t stride, int64_t dim, bool causal, bool learnt,
                         const ModelWeights& weights);
  explicit Upsample(StreamableConvTr1d convtr) : convtr_(std::move(convtr)) {}

  StreamTensor step(const StreamTensor& x, const StreamMask& mask) { return convtr_.step(x, mask); }
  void reset_state() { convtr_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx) { convtr_.reset_batch_idx(batch_idx); }
  const StreamableConvTr1d& convtr() const { return convtr_; }

 private:
  StreamableConvTr1d convtr_;
};

}  // namespace zorvi
