#pragma once
// Convolutional encoder and decoder of the codec: PCM (batch, channels, samples) to a latent
// (batch, dimension, frames) with one frame per product-of-ratios samples, and back.
//
// Both are fixed stacks of streaming convolutions and residual blocks read under "model" and a
// layer index; indices that stand for an activation hold no tensors. Every layer keeps its own
// streaming state, so the stacks run one chunk at a time under a StreamMask.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/config.h"
#include "model/conv.h"
#include "model/streaming.h"
#include "model/weights.h"

namespace zorvi {

struct SeaConfig {
  Activation activation{Activation::Kind::Elu, 1.0};
  std::optional<Activation> output_activation;
  std::vector<int64_t> ratios;  // one stride per stage, in decoder order
  int64_t dimension = 0;        // latent channels
  int64_t channels = 1;         // audio channels
  int64_t base_filters = 0;     // width at the audio end, doubled at every encoder stage
  int64_t residual_layers = 1;
  int64_t kernel_size = 7;
  int64_t residual_kernel = 3;
  int64_t final_kernel = 3;
  int64_t dilation_growth = 2;
  int64_t compress = 2;  // a residual block of width d works at d / compress inside
  int64_t lstm_layers = 0;
  int64_t unnormed_outer_blocks = 0;
  bool causal = true;
  bool identity_skip = true;
  ConvNorm norm = ConvNorm::WeightNorm;
  PadMode pad_mode = PadMode::Constant;

  // Samples per latent frame: the product of the ratios.
  int64_t hop_length() const;
};

// One residual block: activation + convolution pairs, then the input (or its kernel-1
// "shortcut") added back, streamed through a StreamingBinOp so both sides may lag.
class SeaResnet {
 public:
  struct Settings {
    Activation activation;
    ConvNorm norm = ConvNorm::WeightNorm;
    bool causal = true;
    PadMode pad_mode = PadMode::Constant;
    int64_t compress = 2;
    bool identity_skip = true;
  };

  // `kernels_dilations`: one (kernel, dilation) pair per convolution of the block.
  static SeaResnet create(int64_t dim,
                          const std::vector<std::pair<int64_t, int64_t>>& kernels_dilations,
                          const Settings& settings, const ModelWeights& weights);

  at::Tensor forward(const at::Tensor& x) const;
  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  // The step from x and, when the layer before made it, x's activation; returns the block's
  // output (when `keep_sum`) and always its activation, which every layer after a block takes.
  ConvStep step(const StreamTensor& x, StreamTensor x_activated, const StreamMask& mask,
                bool keep_sum);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

 private:
  SeaResnet(Activation activation, std::vector<StreamableConv1d> block,
            std::optional<StreamableConv1d> shortcut);

  Activation activation_;
  std::vector<StreamableConv1d> block_;
  std::optional<StreamableConv1d> shortcut_;
  StreamingBinOp skip_;
};

class SeaEncoder {
 public:
  static SeaEncoder create(const SeaConfig& config, const ModelWeights& weights);

  // Whole-signal pass; leaves the streaming state untouched.
  at::Tensor forward(const at::Tensor& x) const;
  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

 private:
  struct Stage {
    std::vector<SeaResnet> residuals;
    StreamableConv1d stride_conv;
  };
  SeaEncoder(Activation activation, StreamableConv1d first_conv, std::vector<Stage> stages,
             StreamableConv1d final_conv);

  Activation activation_;
  StreamableConv1d first_conv_;
  std::vector<Stage> stages_;
  StreamableConv1d final_conv_;
};

class SeaDecoder {
 public:
  static SeaDecoder create(const SeaConfig& config, const ModelWeights& weights);

  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx);

 private:
  struct Stage {
    StreamableConvTr1d stride_conv;
    std::vector<SeaResnet> residuals;
  };
  SeaDecoder(Activation activation, std::optional<Activation> output_activation,
             StreamableConv1d first_conv, std::vector<Stage> stages, StreamableConv1d final_conv);

  Activation activation_;
  std::optional<Activation> output_activation_;
  StreamableConv1d first_conv_;
  std::vector<Stage> stages_;
  StreamableConv1d final_conv_;
};

}  // namespace zorvi
