/*
 * Runs convolutions and transposed convolutions over a whole signal or over chunks of it, carrying
 * between chunks what the next one needs. The Norm layers read and fold the weights once; each
 * streamable layer owns one of them plus a small state: unconsumed input samples for the
 * convolution, an unfinished output overlap for the transposed one. A step works out the completed
 * frames, derives the next state and passes it through merge_state, so slots masked out keep their
 * old row. The state belongs to one stream, so reset_state must come before a new signal, while
 * reset_batch_idx clears a single slot.
 */
#include "model/conv.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "base/error.h"
#include "model/frame_join.h"
#include "model/matvec_kernels.h"

namespace zorvi {
namespace {

// "Tensor[dims [1, 8, 3], Float, cpu]": enough to see why two states do not line up.
std::string describe(const at::Tensor& t) {
  std::ostringstream out;
  out << "Tensor[dims " << t.sizes() << ", " << t.scalar_type() << ", " << t.device() << "]";
  return out.str();
}

// Guards values that are later divisors: create divides channel counts by the groups, and
// frames_completed_by divides by the stride.
void check_at_least_one(int64_t value, const char* what) {
  if (value < 1)
    throw Error(std::string(what) + " must be at least 1, got " + std::to_string(value));
}

// Rebuilds a weight-normed weight: v * g / ||v||, the norm taken over dimensions 1 and 2.
at::Tensor fold_weight_norm(const at::Tensor& weight_g, const at::Tensor& weight_v) {
  // One norm per index of dimension 0, kept as (n, 1, 1) so that it broadcasts. A row v = (3, 4)
  // with g = 10 has norm 5 and becomes (6, 8).
  auto norm = weight_v.pow(2).sum({1, 2}, /*keepdim=*/true).sqrt();
  return weight_v * weight_g / norm;
}

// Gives nothing for the other norms. The tensors sit under "norm" beside the convolution's own
// prefix, so callers pass the view they were given and not the narrowed one.
std::optional<ConvGroupNorm> read_group_norm(ConvNorm norm, bool causal, int64_t out,
                                             const ModelWeights& weights) {
  if (norm != ConvNorm::GroupNorm) return std::nullopt;
  // The normalisation takes its statistics over all of time, so an output frame would depend on
  // later samples.
  if (causal) throw Error("GroupNorm doesn't support causal evaluation.");
  auto view = weights.push_prefix("norm");
  auto w = view.get({out}, "weight");
  auto b = view.get({out}, "bias");
  return ConvGroupNorm{w, b};
}

// A single group means that all channels and samples of a batch row share one mean and variance;
// the weight and bias then act per channel.
at::Tensor apply_group_norm(const at::Tensor& x, const std::optional<ConvGroupNorm>& gn) {
  if (!gn) return x;
  return at::group_norm(x, 1, gn->weight, gn->bias, 1e-5);
}

// Keeps the previous state row of every slot whose mask flag is 0. `kind` names the layer in
// the error ("conv1d" or "conv-tr1d").
std::optional<at::Tensor> merge_state(std::optional<at::Tensor> fresh,
                                      const std::optional<at::Tensor>& old, const StreamMask& mask,
                                      const char* kind) {
  // Without flags every slot advances, so the fresh state replaces the old one whole, even when
  // its length differs.
  const auto& flags = mask.tensor();
  if (!flags) return fresh;
  // Under a mask the old and fresh rows must live in one tensor. If the step leaves nothing to
  // carry while an old state exists, the masked-out rows would have nowhere to stay, hence the
  // error.
  if (!fresh) {
    if (!old) return std::nullopt;
    throw Error(std::string("streaming ") + kind + " should only be used with constant steps");
  }
  // A slot masked out before any state exists starts from a zero row.
  at::Tensor previous = old ? *old : at::zeros_like(*fresh);
  if (previous.sizes() != fresh->sizes()) {
    throw Error(std::string("streaming ") + kind + " should only be used with constant steps " +
                describe(*fresh) + " " + describe(previous));
  }
  // One flag per batch row, shaped (batch, 1, 1) to cover its channels and samples: flags (1, 0)
  // take row 0 from the fresh state and row 1 from the previous one.
  auto keep_new = flags->to(fresh->device()).to(at::kBool).view({-1, 1, 1}).expand_as(*fresh);
  return at::where(keep_new, *fresh, previous);
}

// Zeroes one slot's row of a carried state. The row is written into a private copy: the state
// may share storage with a caller's input or with a copied codec.
void zero_batch_row(std::optional<at::Tensor>& state, int64_t batch_idx) {
  if (!state) return;
  auto own = state->clone(at::MemoryFormat::Contiguous);
  own.select(0, batch_idx).zero_();
  state = own;
}

}  // namespace

// Constant and Replicate are served; Reflect leaves the switch and reaches the error at the end,
// even for zero padding.
at::Tensor pad1d(const at::Tensor& x, int64_t left, int64_t right, PadMode mode) {
  switch (mode) {
    case PadMode::Constant:
      return at::constant_pad_nd(x, {left, right}, 0.0);
    case PadMode::Replicate: {
      // Returns x itself, sharing its storage, and lets an empty input through when there is
      // nothing to pad.
      if (left == 0 && right == 0) return x;
      if (x.size(-1) == 0) throw Error("cannot replicate-pad an input with no samples");
      auto first = x.narrow(-1, 0, 1);
      auto last = x.narrow(-1, x.size(-1) - 1, 1);
      std::vector<int64_t> left_shape(x.sizes().begin(), x.sizes().end());
      auto right_shape = left_shape;
      left_shape.back() = left;
      right_shape.back() = right;
      // The edge samples are only expanded views until this concatenation writes them out. Samples
      // (5, 6) with left 2 and right 1 become (5, 5, 5, 6, 6).
      return at::cat({first.expand(left_shape), x, last.expand(right_shape)}, -1);
    }
    case PadMode::Reflect:
      break;
  }
  throw Error("pad-mode 'reflect' is not supported");
}

// ---------------------------------------------------------------------------------------------
// NormConv1d

NormConv1d NormConv1d::create(int64_t in, int64_t out, int64_t kernel, bool causal, ConvNorm norm,
                              bool bias, ConvSettings settings, const ModelWeights& weights) {
  if (norm == ConvNorm::SpectralNorm) throw Error("SpectralNorm is not supported yet.");
  // Must precede the division by groups that sizes the weight below.
  check_at_least_one(settings.groups, "groups");
  auto view = weights.push_prefix("conv");
  at::Tensor weight;
  if (norm == ConvNorm::WeightNorm) {
    // A weight stored already folded takes precedence; otherwise the pair g and v is folded here,
    // once, with one g per output channel.
    if (view.contains_tensor("weight")) {
      weight = view.get({out, in, kernel}, "weight");
    } else {
      auto g = view.get({out, 1, 1}, "weight_g");
      auto v = view.get({out, in, kernel}, "weight_v");
      weight = fold_weight_norm(g, v);
    }
  } else {
    weight = view.get({out, in / settings.groups, kernel}, "weight");
  }
  std::optional<at::Tensor> b;
  if (bias) b = view.get({out}, "bias");
  auto group_norm = read_group_norm(norm, causal, out, weights);
  return NormConv1d(weight, b, settings, group_norm);
}

// The settings are kept twice: layer_ receives them by position for the arithmetic, while
// settings_ answers the streaming layer's length calculations. Both must hold the same values.
NormConv1d::NormConv1d(at::Tensor weight, std::optional<at::Tensor> bias, ConvSettings settings,
                       std::optional<ConvGroupNorm> group_norm)
    : layer_{std::move(weight), std::move(bias),   settings.padding,
             settings.stride,   settings.dilation, settings.groups},
      settings_(settings),
      group_norm_(std::move(group_norm)) {
  check_at_least_one(settings_.stride, "stride");
  check_at_least_one(settings_.groups, "groups");
  check_at_least_one(settings_.dilation, "dilation");
  layer_.prepare_kernel_weights();
}

at::Tensor NormConv1d::conv(const at::Tensor& x) const {
  return layer_.forward(x);
}

at::Tensor NormConv1d::forward(const at::Tensor& x) const {
  return apply_group_norm(conv(x), group_norm_);
}

// ---------------------------------------------------------------------------------------------
// NormConvTr1d

at::Tensor expand_channelwise_weight(const at::Tensor& weight) {
  // Every row is copied across all channels, then the identity clears the copies off the diagonal.
  // With 2 channels and rows (1, 2) and (3, 4), entry [0][0] is (1, 2), entry [1][1] is (3, 4) and
  // the other two are zero. Building the identity from the weight's options keeps dtype and device
  // the same.
  const int64_t channels = weight.size(0);
  const int64_t kernel = weight.size(2);
  auto repeated = weight.repeat({1, channels, 1});
  auto eye = at::eye(channels, weight.options()).unsqueeze(-1).repeat({1, 1, kernel});
  return repeated * eye;
}

NormConvTr1d NormConvTr1d::create(int64_t in, int64_t out, int64_t kernel, bool causal,
                                  ConvNorm norm, bool bias, int64_t stride, int64_t groups,
                                  const ModelWeights& weights) {
  check_at_least_one(groups, "groups");
  auto view = weights.push_prefix("convtr");
  std::optional<at::Tensor> b;
  if (bias) b = view.get({out}, "bias");
  if (norm == ConvNorm::SpectralNorm) throw Error("SpectralNorm is not supported yet.");
  at::Tensor weight;
  if (norm == ConvNorm::WeightNorm) {
    if (view.contains_tensor("weight")) {
      weight = view.get({in, out, kernel}, "weight");
    } else {
      // Transposed weights have the input channels first, so here g holds one value per input
      // channel, unlike NormConv1d.
      auto g = view.get({in, 1, 1}, "weight_g");
      auto v = view.get({in, out, kernel}, "weight_v");
      weight = fold_weight_norm(g, v);
    }
  } else {
    weight = view.get({in, out / groups, kernel}, "weight");
  }
  auto group_norm = read_group_norm(norm, causal, out, weights);
  // For in = out = groups = 8 and kernel 4, the (8, 1, 4) weight becomes (8, 8, 4). Groups must
  // drop to 1 with it, both to match the new shape and because the constructor builds
  // frame_weight_ only for groups 1.
  if (in == out && out == groups && weight.size(1) == 1) {
    weight = expand_channelwise_weight(weight);
    groups = 1;
  }
  return NormConvTr1d(weight, b, stride, groups, group_norm);
}

NormConvTr1d::NormConvTr1d(at::Tensor weight, std::optional<at::Tensor> bias, int64_t stride,
                           int64_t groups, std::optional<ConvGroupNorm> group_norm)
    : weight_(std::move(weight)),
      bias_(std::move(bias)),
      stride_(stride),
      groups_(groups),
      group_norm_(std::move(group_norm)) {
  check_at_least_one(stride_, "stride");
  check_at_least_one(groups_, "groups");
  // Row o * kernel + k holds output channel o's weights at kernel position k, one per input
  // channel. With in 8, out 4 and kernel 6 the matrix is (24, 8).
  if (groups_ == 1 && weight_.dim() == 3 && weight_.device().is_cpu())
    frame_weight_ = weight_.permute({1, 2, 0}).reshape({-1, weight_.size(0)}).contiguous();
}

// Frame t's product holds its contribution to outputs t·stride to t·stride + kernel - 1; the
// shares are added up channel by channel (kernels::overlap_frames), with the bias and a step's
// carried overlap. The library's transposed convolution took 1.2 to 1.7 ms for each of the
// decoder's last three upsampling layers at batch 1, over 80% of it outside the arithmetic.
std::optional<kernels::OverlapOutputs> NormConvTr1d::overlapped(
    const at::Tensor& x, const std::optional<at::Tensor>& carried, int64_t split) const {
  // Returning nothing is not an error: the caller then takes the library convolution, which also
  // meets any input of the wrong shape.
  if (!frame_weight_ || group_norm_ || x.dim() != 3 || x.size(2) < 1 ||
      x.size(1) != weight_.size(0))
    return std::nullopt;
  const int64_t b = x.size(0), frames = x.size(2);
  // Each time frame of each batch row becomes one matrix row, batch first: (2, 8, 3) turns into
  // (6, 8), with rows 0 to 2 belonging to the first batch entry.
  const at::Tensor rows = x.permute({0, 2, 1}).reshape({b * frames, -1});
  auto products = kernels::small_batch_linear(rows, *frame_weight_, std::nullopt);
  // The kernel may decline the product; this too sends the caller to the library path.
  if (!products) return std::nullopt;
  return kernels::overlap_frames(*products, b, frames, weight_.size(2), stride_, bias_, carried,
                                 split);
}

at::Tensor NormConvTr1d::forward(const at::Tensor& x) const {
  // The largest possible split keeps no frames back, so the complete part is the whole output.
  if (auto done = overlapped(x, std::nullopt, std::numeric_limits<int64_t>::max()))
    return done->complete;
  at::Tensor y = at::conv_transpose1d(x, weight_, {}, stride_, /*padding=*/0,
                                      /*output_padding=*/0, groups_, /*dilation=*/1);
  // The convolution above is called without a bias, so it is added here once per output sample,
  // after the overlaps are summed. The streaming step relies on that when it takes the bias off
  // its carried tail.
  if (bias_) y = y + bias_->view({1, -1, 1});
  return apply_group_norm(y, group_norm_);
}

// ---------------------------------------------------------------------------------------------
// StreamableConv1d

StreamableConv1d StreamableConv1d::create(int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                          int64_t dilation, int64_t groups, bool bias, bool causal,
                                          ConvNorm norm, PadMode pad_mode,
                                          const ModelWeights& weights) {
  // Padding is 0 because forward and step_with pad the input themselves. The prefixes nest: this
  // "conv" and the one in NormConv1d::create give "conv.conv.weight", and a group norm lies under
  // "conv.norm".
  auto conv =
      NormConv1d::create(in, out, kernel, causal, norm, bias,
                         ConvSettings{0, stride, dilation, groups}, weights.push_prefix("conv"));
  return StreamableConv1d(std::move(conv), causal, pad_mode);
}

// The kernel size is read from conv_, since the parameter has been moved from by then; this needs
// conv_ to stay declared before kernel_size_.
StreamableConv1d::StreamableConv1d(NormConv1d conv, bool causal, PadMode pad_mode)
    : conv_(std::move(conv)),
      causal_(causal),
      pad_mode_(pad_mode),
      kernel_size_(conv_.weight().size(-1)) {
  // A stride beyond the kernel would step over samples. The check uses the undilated size, and as
  // dilation only widens the kernel, padding_total is then exactly the effective kernel minus the
  // stride.
  if (kernel_size_ < conv_.settings().stride) {
    throw Error("kernel-size " + std::to_string(kernel_size_) + " is smaller than stride " +
                std::to_string(conv_.settings().stride));
  }
}

int64_t StreamableConv1d::effective_kernel() const {
  // The span of input one frame reads, gaps included: kernel 3 with dilation 2 covers 5 samples.
  return (kernel_size_ - 1) * conv_.settings().dilation + 1;
}

int64_t StreamableConv1d::padding_total() const {
  // With this much on the left, the first stride samples complete the first frame: kernel 4 and
  // stride 2 give 2 samples of padding, so 2 real samples fill the kernel.
  return std::max<int64_t>(effective_kernel() - conv_.settings().stride, 0);
}

at::Tensor StreamableConv1d::forward(const at::Tensor& x) const {
  if (x.dim() != 3) {
    throw Error("conv1d expects (batch, channels, time), got " + std::to_string(x.dim()) +
                " dimensions");
  }
  const int64_t length = x.size(-1);
  const int64_t stride = conv_.settings().stride;
  const int64_t kernel = effective_kernel();
  const int64_t pad = padding_total();
  // Frames needed to cover every sample; the last one is completed by right padding.
  const double span = static_cast<double>(std::max<int64_t>(length + pad - kernel, 0));
  // Kernel 4, stride 2 and 5 samples: pad is 2, span is 5 + 2 - 4 = 3, and ceil(3 / 2 + 1) gives 3
  // frames.
  const double frames_f = std::ceil(span / static_cast<double>(stride) + 1.0);
  // Converting a double outside the integer range is undefined in C++, so the value is clamped
  // first.
  const int64_t frames = frames_f >= static_cast<double>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(std::max(frames_f, 0.0));
  // Continuing that case, 3 frames read (3 - 1) * 2 + 4 = 8 samples, 2 of them left padding, so
  // the ideal length is 6 and one extra sample is added on the right.
  const int64_t ideal = std::max<int64_t>((frames - 1) * stride + kernel - pad, 0);
  const int64_t extra = std::max<int64_t>(ideal - length, 0);
  at::Tensor padded;
  if (causal_) {
    padded = pad1d(x, pad, extra, pad_mode_);
  } else {
    // An odd total puts the larger share on the left: 3 becomes 2 left and 1 right. The extra
    // samples always go right.
    const int64_t right = pad / 2;
    padded = pad1d(x, pad - right, right + extra, pad_mode_);
  }
  return conv_.forward(padded);
}

StreamTensor StreamableConv1d::step(const StreamTensor& x, const StreamMask& mask) {
  return step(x, mask, ConvFinish{}).sum;
}

bool StreamableConv1d::frame_for_frame() const {
  // Such a layer needs no left padding and carries nothing over, so its state stays empty and a
  // mask changes nothing.
  return effective_kernel() == 1 && conv_.settings().stride == 1;
}

// Counts what step_with will have in hand, including left padding still to come. With kernel 4 and
// stride 2, a first chunk of 3 gives length 2 + 3 = 5 and (5 + 2 - 4) / 2 = 1 frame, leaving 3
// samples; a second chunk of 3 gives length 6 and 2 frames.
int64_t StreamableConv1d::frames_completed_by(int64_t samples) const {
  const int64_t held = pending_input_ ? pending_input_->size(-1) : 0;
  const int64_t length = held + (left_pad_done_ ? 0 : padding_total()) + samples;
  const int64_t stride = conv_.settings().stride;
  return std::max<int64_t>(length + stride - effective_kernel(), 0) / stride;
}

// Cost: one convolution over the frames this chunk completes, plus one concatenation of the
// carried samples with the chunk where the convolution cannot read them in place; the carried
// tail is a copy.
ConvStep StreamableConv1d::step(const StreamTensor& x, const StreamMask& mask,
                                const ConvFinish& finish) {
  return step_with(x, mask, [&](const std::optional<at::Tensor>& head, const at::Tensor& tail) {
    return conv_.layer().forward_finished(head, tail, finish);
  });
}

ConvStep StreamableConv1d::step_then_pointwise(const StreamTensor& x, const StreamMask& mask,
                                               const ConvFinish& finish, const Conv1d& pointwise,
                                               const ConvFinish& pointwise_finish) {
  return step_with(x, mask, [&](const std::optional<at::Tensor>& head, const at::Tensor& tail) {
    return conv_.layer().forward_then_pointwise(head, tail, finish, pointwise, pointwise_finish);
  });
}

ConvStep StreamableConv1d::step_with(
    const StreamTensor& x, const StreamMask& mask,
    const std::function<kernels::ConvOutputs(const std::optional<at::Tensor>&, const at::Tensor&)>&
        convolve) {
  // An empty step leaves the state alone, so the left padding still waits for the first real
  // chunk.
  if (!x.has_value()) return {};
  // Undefined tensors turn into empty stream tensors, so a sum that was not kept or an absent
  // activation reads as no output.
  auto stepped = [](kernels::ConvOutputs outputs) {
    ConvStep step;
    if (outputs.sum.defined()) step.sum = StreamTensor(std::move(outputs.sum));
    if (outputs.activated.defined()) step.activated = StreamTensor(std::move(outputs.activated));
    return step;
  };
  at::Tensor input = x.value();
  // Counted before the flag is set and the input is padded, because frames_completed_by adds the
  // left padding itself while the flag is false.
  const int64_t frames = frames_completed_by(input.size(-1));
  if (!left_pad_done_) {
    left_pad_done_ = true;
    input = pad1d(input, padding_total(), 0, pad_mode_);
  }
  const int64_t stride = conv_.settings().stride;
  const int64_t kernel = effective_kernel();
  // When the step alone holds the frames carried on, the convolution reads the carried frames and
  // the step's in place: joining them copied 31 MB a layer at batch 64. The carried frames are
  // copied out, so a caller reusing its input buffer cannot change them.
  if (pending_input_) {
    const int64_t length = pending_input_->size(-1) + input.size(-1);
    const int64_t carry = length - frames * stride;
    // The tail must lie wholly inside the new chunk and not be empty. With kernel 4, stride 2, 3
    // samples held and 3 arriving, 2 frames complete and 6 - 4 = 2 samples carry on, which fits. A
    // carry longer than the chunk spans both pieces and needs the join below.
    if (frames >= 1 && carry > 0 && carry <= input.size(-1)) {
      // Runs before pending_input_ is replaced, since it reads the old carried samples.
      ConvStep output = stepped(convolve(*pending_input_, input));
      std::optional<at::Tensor> pending = input.narrow(-1, input.size(-1) - carry, carry).clone();
      // Under a mask the carry must keep its length from step to step. With kernel 4 and stride 2,
      // chunks of 2 always leave 2 samples, whereas going from 3 held samples to 2 is refused.
      pending_input_ = merge_state(std::move(pending), pending_input_, mask, "conv1d");
      return output;
    }
  }
  if (pending_input_) input = join_frames(*pending_input_, input);

  const int64_t length = input.size(-1);
  ConvStep output;
  std::optional<at::Tensor> pending;
  if (frames >= 1) {
    const int64_t offset = frames * stride;
    // The next frame starts here, so samples it shares with the last one are kept. For length 7,
    // kernel 4 and stride 2, the 2 frames read samples 0 to 5 while samples 4 to 6 are carried.
    if (offset < length) pending = input.narrow(-1, offset, length - offset);
    output = stepped(convolve(std::nullopt, input.narrow(-1, 0, (frames - 1) * stride + kernel)));
  } else {
    // Too few samples for a frame: all of them wait, padding included, and the output stays empty.
    pending = input;
  }
  pending_input_ = merge_state(std::move(pending), pending_input_, mask, "conv1d");
  return output;
}

void StreamableConv1d::reset_state() {
  // Both must go together: the cleared flag makes the next chunk receive its left padding again,
  // which stale samples would otherwise precede.
  pending_input_.reset();
  left_pad_done_ = false;
}

// The slot restarts on a zeroed pending row; the stream's left padding is not applied again.
void StreamableConv1d::reset_batch_idx(int64_t batch_idx) {
  zero_batch_row(pending_input_, batch_idx);
}

// ---------------------------------------------------------------------------------------------
// StreamableConvTr1d

StreamableConvTr1d StreamableConvTr1d::create(int64_t in, int64_t out, int64_t kernel,
                                              int64_t stride, int64_t groups, bool bias,
                                              bool causal, ConvNorm norm,
                                              const ModelWeights& weights) {
  auto convtr = NormConvTr1d::create(in, out, kernel, causal, norm, bias, stride, groups,
                                     weights.push_prefix("convtr"));
  return StreamableConvTr1d(std::move(convtr), causal);
}

StreamableConvTr1d::StreamableConvTr1d(NormConvTr1d convtr, bool causal)
    : convtr_(std::move(convtr)), causal_(causal), kernel_size_(convtr_.weight().size(-1)) {}

// Cost: the frames' product with the weight and one pass that adds up its overlapping shares
// with the carried overlap, writing the completed frames and the new overlap apart. Where that
// does not apply: the transposed convolution, one add of the carried overlap into it and one copy
// of the completed frames.
StreamTensor StreamableConvTr1d::step(const StreamTensor& x, const StreamMask& mask) {
  if (!x.has_value()) return {};
  const at::Tensor& input = x.value();
  // Keep back the last kernel - stride frames, which later input still overlaps.
  const auto split_of = [&](int64_t length) {
    // For any whole number of frames this equals frames * stride. With stride 2, kernel 4 and 3
    // frames, the length is 8, of which 6 samples are final and 2 wait for the next step.
    return std::max<int64_t>(length + convtr_.stride() - kernel_size_, 0);
  };
  StreamTensor output;
  std::optional<at::Tensor> pending;
  const int64_t frames = input.dim() == 3 ? input.size(2) : 0;
  const int64_t length = (frames - 1) * convtr_.stride() + kernel_size_;
  // The carried overlap goes in with the frames, so the fast path returns both parts already
  // summed and needs none of the bias correction below.
  if (auto done = frames >= 1 ? convtr_.overlapped(input, pending_output_, split_of(length))
                              : std::nullopt) {
    if (done->complete.defined()) output = StreamTensor(std::move(done->complete));
    if (done->kept.defined()) pending = std::move(done->kept);
  } else {
    // A tensor of its own: the overlap is added in place.
    at::Tensor y = convtr_.forward(input);
    const int64_t produced = y.size(-1);
    if (pending_output_) {
      const int64_t carried = pending_output_->size(-1);
      at::Tensor tail = *pending_output_;
      // The tail already holds the bias once; y holds it too.
      if (convtr_.bias()) tail = tail - convtr_.bias()->view({1, -1, 1});
      // The tail lines up with the first samples of this output, because the previous step stopped
      // exactly where this one starts.
      y.narrow(-1, 0, carried).add_(tail);
    }
    const int64_t split = split_of(produced);
    if (split == 0) {
      pending = y;
    } else if (split >= produced) {
      // When kernel equals stride the frames do not overlap, so everything is final and nothing is
      // carried.
      output = StreamTensor(y);
    } else {
      output = StreamTensor(y.narrow(-1, 0, split).contiguous());
      pending = y.narrow(-1, split, produced - split);
    }
  }
  // The overlap is always kernel - stride samples long, so unlike the convolution's, this state
  // allows chunk lengths to vary under a mask.
  pending_output_ = merge_state(std::move(pending), pending_output_, mask, "conv-tr1d");
  return output;
}

void StreamableConvTr1d::reset_state() {
  pending_output_.reset();
}

void StreamableConvTr1d::reset_batch_idx(int64_t batch_idx) {
  zero_batch_row(pending_output_, batch_idx);
}

// ---------------------------------------------------------------------------------------------
// Downsample / Upsample

Downsample Downsample::create(int64_t stride, int64_t dim, bool causal, bool learnt,
                              const ModelWeights& weights) {
  // No fixed resampling is implemented, so anything but a learnt weight is refused at load.
  if (!learnt) throw Error("only learnt=true is supported");
  check_at_least_one(stride, "downsample stride");
  // Kernel 2 * stride makes the left padding one stride long, filled with copies of the first
  // sample. For stride 2, each output frame reads 4 samples, 2 of them shared with its neighbour.
  return Downsample(StreamableConv1d::create(dim, dim, 2 * stride, stride, 1, 1, false, causal,
                                             ConvNorm::None, PadMode::Replicate,
                                             weights.push_prefix("conv")));
}

Upsample Upsample::create(int64_t stride, int64_t dim, bool causal, bool learnt,
                          const ModelWeights& weights) {
  if (!learnt) throw Error("only learnt=true is supported");
  check_at_least_one(stride, "upsample stride");
  // Passing dim as the groups makes the layer channel-wise, which NormConvTr1d::create then
  // expands to a dense weight. One stride of output overlaps between steps and is carried.
  return Upsample(StreamableConvTr1d::create(dim, dim, 2 * stride, stride, dim, false, causal,
                                             ConvNorm::None, weights.push_prefix("convtr")));
}

}  // namespace zorvi
