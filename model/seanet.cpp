/*
 * Builds and runs the codec's two mirrored convolution stacks and the residual block that both are
 * made of. The create functions turn a SeaConfig into layers; a layer's place in the stack fixes
 * its weight index, so the index arithmetic has to match the stored model. In streaming, a chunk
 * moves from layer to layer as a plain output and its activation, either of which may be empty
 * when a layer holds frames back or nobody needs it. Chunks must come in order, since each step
 * changes layer state; reset_state starts a new stream and reset_batch_idx clears one batch slot.
 */
#include "model/seanet.h"

#include <string>

#include "base/error.h"

namespace zorvi {
namespace {

// An exponent of 0 gives 1, so the first residual block of a stage is undilated whatever the
// growth factor is.
int64_t power(int64_t base, int64_t exponent) {
  int64_t result = 1;
  for (int64_t i = 0; i < exponent; ++i) result *= base;
  return result;
}

// Both stacks call this before they read any weights. SeaResnet::create divides the width by
// compress, so a 0 has to be stopped here.
void refuse_unsupported(const SeaConfig& config) {
  if (config.lstm_layers != 0) throw Error("seanet lstm is not supported");
  if (config.compress < 1) throw Error("seanet compress must be at least 1");
}

// Layer index of residual block j / of the stride convolution in stage k (encoder layout).
int64_t encoder_block_index(int64_t k, int64_t residual_layers, int64_t j) {
  // A stage takes residual_layers + 2 indices: its residual blocks, one activation and the stride
  // convolution. The leading 1 steps over the first convolution at index 0. With one residual
  // layer, stage 1 has its block at 1 + 1 * 3 + 0 = 4 and its stride convolution (j = 2) at 6.
  return 1 + k * (residual_layers + 2) + j;
}

// The blocks sit at consecutive indices from first_index, with no activation index between them,
// because each block applies its own activations.
std::vector<SeaResnet> make_residuals(const SeaConfig& config, int64_t width, ConvNorm norm,
                                      const ModelWeights& model, int64_t first_index) {
  SeaResnet::Settings settings{config.activation, norm,
                               config.causal,     config.pad_mode,
                               config.compress,   config.identity_skip};
  std::vector<SeaResnet> residuals;
  for (int64_t j = 0; j < config.residual_layers; ++j) {
    // With a growth of 2, blocks 0, 1 and 2 get dilations 1, 2 and 4, so a kernel of 3 spans 3, 5
    // and 9 frames. The closing {1, 1} pair gives the block the two-convolution shape that
    // SeaResnet::step can run in one pass.
    const std::vector<std::pair<int64_t, int64_t>> pairs{
        {config.residual_kernel, power(config.dilation_growth, j)}, {1, 1}};
    residuals.push_back(SeaResnet::create(
        width, pairs, settings, model.push_prefix(static_cast<uint64_t>(first_index + j))));
  }
  return residuals;
}

}  // namespace

int64_t SeaConfig::hop_length() const {
  // Ratios 8, 6, 5 and 4 give 960 samples per frame; an empty list gives 1.
  int64_t hop = 1;
  for (auto r : ratios) hop *= r;
  return hop;
}

// ---------------------------------------------------------------------------------------------
// SeaResnet

SeaResnet SeaResnet::create(int64_t dim,
                            const std::vector<std::pair<int64_t, int64_t>>& kernels_dilations,
                            const Settings& settings, const ModelWeights& weights) {
  // The block is narrower inside: with dim 512 and compress 2, two convolutions go from 512 to 256
  // and back to 512. Ending at dim is what allows the input to be added back.
  const int64_t hidden = dim / settings.compress;
  auto block_view = weights.push_prefix("block");
  std::vector<StreamableConv1d> block;
  // step takes the last convolution of the block, so the list needs at least one pair.
  const size_t n = kernels_dilations.size();
  for (size_t i = 0; i < n; ++i) {
    const auto [kernel, dilation] = kernels_dilations[i];
    const int64_t in = i == 0 ? dim : hidden;
    const int64_t out = i + 1 == n ? dim : hidden;
    // Even indices are the activations, which hold no weights.
    block.push_back(StreamableConv1d::create(
        in, out, kernel, 1, dilation, 1, true, settings.causal, settings.norm, settings.pad_mode,
        block_view.push_prefix(static_cast<uint64_t>(2 * i + 1))));
  }
  // Stays empty for an identity skip, which forward and step read as adding the input itself; no
  // "shortcut" weights are looked up then.
  std::optional<StreamableConv1d> shortcut;
  if (!settings.identity_skip) {
    shortcut = StreamableConv1d::create(dim, dim, 1, 1, 1, 1, true, settings.causal, settings.norm,
                                        settings.pad_mode, weights.push_prefix("shortcut"));
  }
  return SeaResnet(settings.activation, std::move(block), std::move(shortcut));
}

// Dimension -1 is time: when one side of the skip has more frames than the other, the surplus
// waits in skip_ for a later step.
SeaResnet::SeaResnet(Activation activation, std::vector<StreamableConv1d> block,
                     std::optional<StreamableConv1d> shortcut)
    : activation_(activation),
      block_(std::move(block)),
      shortcut_(std::move(shortcut)),
      skip_(BinOp::Add, -1) {}

at::Tensor SeaResnet::forward(const at::Tensor& x) const {
  at::Tensor y = x;
  for (const auto& conv : block_) y = conv.forward(apply_activation(y, activation_));
  at::Tensor skip = shortcut_ ? shortcut_->forward(x) : x;
  // The addition would broadcast a dimension of size 1 instead of failing, so the shapes are
  // compared first.
  if (y.sizes() != skip.sizes()) throw Error("residual block output and input differ in shape");
  return y + skip;
}

// The empty tensor makes the other overload compute the activation itself. keep_sum has to be true
// because the sum is all that is returned.
StreamTensor SeaResnet::step(const StreamTensor& x, const StreamMask& mask) {
  return step(x, StreamTensor(), mask, true).sum;
}

// Each convolution but the last stores only the activation the next one reads. The last adds
// the input back as it stores its output when that is frame for frame (the identity skip of a
// kernel-1 convolution, nothing buffered in the skip): at batch 64 the separate activations and
// skip add were three passes over 31 MB tensors a block.
ConvStep SeaResnet::step(const StreamTensor& x, StreamTensor x_activated, const StreamMask& mask,
                         bool keep_sum) {
  if (!x_activated) x_activated = x.apply_activation(activation_);
  StreamTensor y = std::move(x_activated);
  StreamableConv1d& last = block_.back();
  // Adding x directly is right only while skip_ holds no frames of either side. A waiting tail
  // comes before this chunk in time, so going round skip_ would pair frames of different moments.
  const bool skip_fusable =
      !shortcut_ && last.frame_for_frame() && !skip_.lhs_tail() && !skip_.rhs_tail() && x;
  const ConvFinish hidden_finish{std::nullopt, activation_, false};
  // A pair whose first convolution completes a frame for every input frame runs as one pass:
  // the hidden tensor is never stored (at batch 64, the first block's 15.7 MB written and read
  // back).
  if (skip_fusable && block_.size() == 2 && y && x.value().size(-1) >= 1 &&
      block_[0].frames_completed_by(y.value().size(-1)) == x.value().size(-1))
    return block_[0].step_then_pointwise(y, mask, hidden_finish, last.conv().layer(),
                                         ConvFinish{x.value(), activation_, keep_sum});
  for (size_t i = 0; i + 1 < block_.size(); ++i)
    y = block_[i].step(y, mask, hidden_finish).activated;
  // The earlier convolutions may return fewer frames than x has. The lengths then differ, and the
  // frames must be paired through skip_ below.
  const bool fused_skip = skip_fusable && y && y.value().size(-1) == x.value().size(-1);
  if (fused_skip) return last.step(y, mask, ConvFinish{x.value(), activation_, keep_sum});
  y = last.step(y, mask);
  // skip_ adds the frames that both sides have and keeps the rest: 3 frames of y against 4 of x
  // give 3, and 1 frame of x waits. If a mask is in use, such a surplus throws instead.
  y = shortcut_ ? skip_.step(y, shortcut_->step(x, mask), mask) : skip_.step(y, x, mask);
  // The sum already exists on this path, so it is returned whatever keep_sum says.
  return ConvStep{y, y.apply_activation(activation_)};
}

// skip_ has to be cleared along with the convolutions, or frames left from the old stream would be
// added to the first output of the new one.
void SeaResnet::reset_state() {
  for (auto& conv : block_) conv.reset_state();
  if (shortcut_) shortcut_->reset_state();
  skip_.reset_state();
}

// A tail in skip_ keeps its length and only this slot's row becomes zero, so the other slots stay
// aligned in time.
void SeaResnet::reset_batch_idx(int64_t batch_idx) {
  for (auto& conv : block_) conv.reset_batch_idx(batch_idx);
  if (shortcut_) shortcut_->reset_batch_idx(batch_idx);
  skip_.reset_batch_idx(batch_idx);
}

// ---------------------------------------------------------------------------------------------
// SeaEncoder

SeaEncoder SeaEncoder::create(const SeaConfig& config, const ModelWeights& weights) {
  refuse_unsupported(config);
  const auto model = weights.push_prefix("model");
  const int64_t stages_count = static_cast<int64_t>(config.ratios.size());
  const int64_t r_layers = config.residual_layers;
  // Layers are counted from the audio end: the first convolution is 1, stage k is k + 2 and the
  // final convolution is stages_count + 2. With 4 stages and a value of 2, the first convolution
  // and stage 0 go without a norm.
  const int64_t unnormed = config.unnormed_outer_blocks;
  auto norm_unless = [&](bool exempt) { return exempt ? ConvNorm::None : config.norm; };

  auto first_conv = StreamableConv1d::create(
      config.channels, config.base_filters, config.kernel_size, 1, 1, 1, true, config.causal,
      norm_unless(unnormed >= 1), config.pad_mode, model.push_prefix(uint64_t{0}));
  std::vector<Stage> stages;
  int64_t width = config.base_filters;
  for (int64_t k = 0; k < stages_count; ++k) {
    // The ratios are in decoder order, so the encoder reads them backwards: 8, 6, 5, 4 becomes
    // strides 4, 5, 6, 8.
    const int64_t ratio = config.ratios[static_cast<size_t>(stages_count - 1 - k)];
    const ConvNorm norm = norm_unless(unnormed >= k + 2);
    auto residuals =
        make_residuals(config, width, norm, model, encoder_block_index(k, r_layers, 0));
    // Strided convolutions are causal whatever the configuration says.
    auto stride_conv = StreamableConv1d::create(
        width, 2 * width, 2 * ratio, ratio, 1, 1, true, true, norm, config.pad_mode,
        model.push_prefix(static_cast<uint64_t>(encoder_block_index(k, r_layers, r_layers + 1))));
    stages.push_back(Stage{std::move(residuals), std::move(stride_conv)});
    width *= 2;
  }
  // With 4 stages of one residual layer, the last stride convolution is at 12, the activation
  // takes 13 and this convolution reads 2 + 4 * 3 = 14.
  auto final_conv = StreamableConv1d::create(
      width, config.dimension, config.final_kernel, 1, 1, 1, true, config.causal,
      norm_unless(unnormed >= stages_count + 2), config.pad_mode,
      model.push_prefix(static_cast<uint64_t>(2 + stages_count * (r_layers + 2))));
  return SeaEncoder(config.activation, std::move(first_conv), std::move(stages),
                    std::move(final_conv));
}

SeaEncoder::SeaEncoder(Activation activation, StreamableConv1d first_conv,
                       std::vector<Stage> stages, StreamableConv1d final_conv)
    : activation_(activation),
      first_conv_(std::move(first_conv)),
      stages_(std::move(stages)),
      final_conv_(std::move(final_conv)) {}

// Runs the same layer order as step, but applies each activation just before the convolution that
// reads it. A change to the order in one needs the same change in the other.
at::Tensor SeaEncoder::forward(const at::Tensor& x) const {
  at::Tensor y = first_conv_.forward(x);
  for (const auto& stage : stages_) {
    for (const auto& res : stage.residuals) y = res.forward(y);
    y = stage.stride_conv.forward(apply_activation(y, activation_));
  }
  return final_conv_.forward(apply_activation(y, activation_));
}

// Every layer's output is stored with its activation, which is what the next layer reads; the
// output itself is kept only for the residual block after it.
StreamTensor SeaEncoder::step(const StreamTensor& x, const StreamMask& mask) {
  // Tells whether a residual block comes next, the one reader that needs the plain output for its
  // skip. For k equal to the stage count it is false, as the final convolution follows.
  auto residuals_in = [&](size_t k) { return k < stages_.size() && !stages_[k].residuals.empty(); };
  ConvStep y = first_conv_.step(x, mask, ConvFinish{std::nullopt, activation_, residuals_in(0)});
  for (size_t k = 0; k < stages_.size(); ++k) {
    auto& residuals = stages_[k].residuals;
    for (size_t j = 0; j < residuals.size(); ++j)
      y = residuals[j].step(y.sum, y.activated, mask, j + 1 < residuals.size());
    // y.sum may be empty here, because the last residual block is told not to keep it; only the
    // activation may be read.
    y = stages_[k].stride_conv.step(y.activated, mask,
                                    ConvFinish{std::nullopt, activation_, residuals_in(k + 1)});
  }
  return final_conv_.step(y.activated, mask);
}

// A layer added to the stack must be reset here and in reset_batch_idx too, or it would carry old
// frames into the new stream.
void SeaEncoder::reset_state() {
  first_conv_.reset_state();
  for (auto& stage : stages_) {
    for (auto& res : stage.residuals) res.reset_state();
    stage.stride_conv.reset_state();
  }
  final_conv_.reset_state();
}

void SeaEncoder::reset_batch_idx(int64_t batch_idx) {
  first_conv_.reset_batch_idx(batch_idx);
  final_conv_.reset_batch_idx(batch_idx);
  for (auto& stage : stages_) {
    stage.stride_conv.reset_batch_idx(batch_idx);
    for (auto& res : stage.residuals) res.reset_batch_idx(batch_idx);
  }
}

// ---------------------------------------------------------------------------------------------
// SeaDecoder

SeaDecoder SeaDecoder::create(const SeaConfig& config, const ModelWeights& weights) {
  refuse_unsupported(config);
  const auto model = weights.push_prefix("model");
  const int64_t stages_count = static_cast<int64_t>(config.ratios.size());
  const int64_t r_layers = config.residual_layers;
  const int64_t unnormed = config.unnormed_outer_blocks;
  auto norm_unless = [&](bool exempt) { return exempt ? ConvNorm::None : config.norm; };

  // Starts as wide as the encoder ends: 64 filters and 4 stages give 64 << 4 = 1024, and one
  // halving per stage brings that back to 64 for the final convolution.
  int64_t width = config.base_filters << stages_count;
  auto first_conv = StreamableConv1d::create(
      config.dimension, width, config.kernel_size, 1, 1, 1, true, config.causal,
      norm_unless(unnormed == stages_count + 2), config.pad_mode, model.push_prefix(uint64_t{0}));
  std::vector<Stage> stages;
  for (int64_t k = 0; k < stages_count; ++k) {
    const int64_t ratio = config.ratios[static_cast<size_t>(k)];
    // The count again starts at the audio end, which here is the end of the stack: with 4 stages,
    // stage 3 loses its norm from a value of 2 and stage 0 from a value of 5.
    const ConvNorm norm = norm_unless(unnormed >= stages_count + 1 - k);
    // Index base + 1 belongs to the activation ahead of the transposed convolution. With one
    // residual layer, stage 1 has base 3, so its convolution is at 5 and its block at 6.
    const int64_t base = k * (r_layers + 2);
    auto stride_conv =
        StreamableConvTr1d::create(width, width / 2, 2 * ratio, ratio, 1, true, true, norm,
                                   model.push_prefix(static_cast<uint64_t>(base + 2)));
    // Halved before the residual blocks are built, since they work on the output of the transposed
    // convolution.
    width /= 2;
    auto residuals = make_residuals(config, width, norm, model, base + 3);
    stages.push_back(Stage{std::move(stride_conv), std::move(residuals)});
  }
  auto final_conv = StreamableConv1d::create(
      width, config.channels, config.final_kernel, 1, 1, 1, true, config.causal,
      norm_unless(unnormed >= 1), config.pad_mode,
      model.push_prefix(static_cast<uint64_t>(2 + stages_count * (r_layers + 2))));
  return SeaDecoder(config.activation, config.output_activation, std::move(first_conv),
                    std::move(stages), std::move(final_conv));
}

SeaDecoder::SeaDecoder(Activation activation, std::optional<Activation> output_activation,
                       StreamableConv1d first_conv, std::vector<Stage> stages,
                       StreamableConv1d final_conv)
    : activation_(activation),
      output_activation_(output_activation),
      first_conv_(std::move(first_conv)),
      stages_(std::move(stages)),
      final_conv_(std::move(final_conv)) {}

StreamTensor SeaDecoder::step(const StreamTensor& x, const StreamMask& mask) {
  StreamTensor activated =
      first_conv_.step(x, mask, ConvFinish{std::nullopt, activation_, false}).activated;
  for (auto& stage : stages_) {
    // The transposed convolution hands over no activation, so the first residual block gets an
    // empty one and computes it from the sum.
    ConvStep y{stage.stride_conv.step(activated, mask), StreamTensor()};
    for (size_t j = 0; j < stage.residuals.size(); ++j)
      y = stage.residuals[j].step(y.sum, y.activated, mask, j + 1 < stage.residuals.size());
    // The activation is still missing when the stage has no residual blocks, and is made here. If
    // the stage gave no frames at all, both are empty and the result stays empty.
    activated = y.activated ? y.activated : y.sum.apply_activation(activation_);
  }
  StreamTensor y = final_conv_.step(activated, mask);
  if (output_activation_) y = y.apply_activation(*output_activation_);
  return y;
}

void SeaDecoder::reset_state() {
  first_conv_.reset_state();
  for (auto& stage : stages_) {
    stage.stride_conv.reset_state();
    for (auto& res : stage.residuals) res.reset_state();
  }
  final_conv_.reset_state();
}

void SeaDecoder::reset_batch_idx(int64_t batch_idx) {
  first_conv_.reset_batch_idx(batch_idx);
  final_conv_.reset_batch_idx(batch_idx);
  for (auto& stage : stages_) {
    stage.stride_conv.reset_batch_idx(batch_idx);
    for (auto& res : stage.residuals) res.reset_batch_idx(batch_idx);
  }
}

}  // namespace zorvi
