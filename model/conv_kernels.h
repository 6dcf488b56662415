#pragma once
// A hand-written stride-1 convolution for the codec's residual blocks. At batch 64 their first
// layers run over 64 x 1920 frames of 32 to 64 channels, where the library's convolution (oneDNN,
// reordering to its blocked layouts and back on every call) reached 80 to 100 GFLOP/s with four
// threads against 400 to 500 for the stride convolutions beside them.
//
// Several slots of fewer than 32 output frames each are convolved side by side, as one signal.
// Each kernel has an AVX-512 form and an AVX2 (with fma) one, chosen at each call; both sum every
// output in the same order and give the same bits. Returns nothing when it does not apply (not on
// the CPU, a CPU without AVX2, not f32, an unsupported layout, no output frame) and the caller
// takes the library's convolution instead.

#include <ATen/ATen.h>

#include <optional>

namespace zorvi::kernels {

// What the convolution does with each output before storing it: a residual of the output's
// shape added after the bias, then elu(·, alpha) of that sum stored apart. Done while the output
// is in registers, this saves the codec's residual blocks separate passes over 31 MB tensors at
// batch 64. The sum itself is stored unless `keep_sum` is false.
struct ConvEpilogue {
  std::optional<at::Tensor> residual;
  std::optional<float> elu_alpha;
  bool keep_sum = true;
};

// The tensors a convolution stored: the sum (undefined when not kept) and its elu (undefined
// without one).
struct ConvOutputs {
  at::Tensor sum;
  at::Tensor activated;
};

// y (b, out, t - (kernel - 1) · dilation) = conv1d(x, w, bias, stride 1, no padding) for x
// (b, in, t), w (out, in, kernel) contiguous, bias (out). With `carried` (b, in, c), the input
// is the carried frames followed by x, read in place (a streaming convolution's state and its
// step, never joined in memory); t then counts both. Each output is summed in one register over
// the input channels and the kernel taps, in that order, with its bias first.
std::optional<ConvOutputs> stride_one_conv1d(const std::optional<at::Tensor>& carried,
                                             const at::Tensor& x, const at::Tensor& weight,
                                             const std::optional<at::Tensor>& bias,
                                             int64_t dilation, const ConvEpilogue& epilogue = {});

// stride_one_conv1d storing only elu(·, hidden_alpha) of its output, then a kernel-1
// convolution of that (pointwise_weight (out2, out, 1), pointwise_bias (out2)) with `epilogue`,
// without the first's output ever stored: the same values, bit for bit, as the two calls. Also
// nothing when the output is shorter than 32 frames or has too few blocks of frames to keep the
// intra-op threads busy, where the two calls are the faster.
std::optional<ConvOutputs> residual_pair_conv1d(const std::optional<at::Tensor>& carried,
                                                const at::Tensor& x, const at::Tensor& weight,
                                                const std::optional<at::Tensor>& bias,
                                                int64_t dilation, float hidden_alpha,
                                                const at::Tensor& pointwise_weight,
                                                const std::optional<at::Tensor>& pointwise_bias,
                                                const ConvEpilogue& epilogue);

// The same for stride > 1 (no dilation): the input's frames are split into their `stride`
// phases in one pass, which makes it a stride-1 convolution over in · stride channels. `phased`
// is the weight as that convolution reads it (phase_weight), made here when not given.
std::optional<ConvOutputs> strided_conv1d(const std::optional<at::Tensor>& carried,
                                          const at::Tensor& x, const at::Tensor& weight,
                                          const std::optional<at::Tensor>& bias, int64_t stride,
                                          const ConvEpilogue& epilogue = {},
                                          const at::Tensor& phased = {});

// A transposed convolution's output from its frames' products, and a streaming step's split of
// it. `products` is (batch · frames, out · kernel): row f holds frame f's share of outputs
// f·stride to f·stride + kernel - 1 of each channel. An output is its channel's bias (zero
// without one) plus every share that reaches it; over the first c frames `carried` (batch, out,
// c) takes the bias's place (the previous step's kept frames, which hold it already). The first
// `split` of the (frames - 1)·stride + kernel frames are `complete`, the rest `kept`; either is
// undefined when empty. Nothing when the operands do not fit (not f32 on the CPU, shapes).
struct OverlapOutputs {
  at::Tensor complete;
  at::Tensor kept;
};
std::optional<OverlapOutputs> overlap_frames(const at::Tensor& products, int64_t batch,
                                             int64_t frames, int64_t kernel, int64_t stride,
                                             const std::optional<at::Tensor>& bias,
                                             const std::optional<at::Tensor>& carried,
                                             int64_t split);

// The rows (batch · frames, in · kernel) of a convolution taken as a product with its weight:
// row s · frames + f holds, channel after channel, input frames f · stride to f · stride +
// kernel - 1 of slot s, the input being `carried` (batch, in, c) then x (batch, in, t) along time,
// read in place. One pass: joining the two, unfolding and copying the windows were three of the
// library's, ~0.45 ms a layer for the codec's last convolutions at batch 64. Nothing when not
// f32 on the CPU or the shapes do not fit.
std::optional<at::Tensor> frame_rows(const std::optional<at::Tensor>& carried, const at::Tensor& x,
                                     int64_t kernel, int64_t stride, int64_t frames);

// The product's outputs (batch · frames, out) as a convolution's (batch, out, frames).
std::optional<at::Tensor> frames_last(const at::Tensor& products, int64_t batch, int64_t frames);

// The weight (out, in, kernel) of a stride convolution rearranged for strided_conv1d: tap j of
// channel c becomes tap j / stride of row c·stride + j % stride, zeros past the kernel. Making
// it on every step cost a batch-1 encode step more than the convolutions it fed.
at::Tensor phase_weight(const at::Tensor& weight, int64_t stride);

}  // namespace zorvi::kernels
