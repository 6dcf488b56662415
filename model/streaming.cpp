#include "model/streaming.h"

#include <cstring>
#include <limits>
#include <sstream>

#include "base/error.h"
#include "model/conv_kernels.h"
#include "model/frame_join.h"
#include "model/matvec_kernels.h"
#include "model/weights.h"

namespace zorvi {

at::Tensor apply_activation(const at::Tensor& x, const Activation& activation) {
  using K = Activation::Kind;
  switch (activation.kind) {
    case K::Gelu:
      return at::gelu(x);  // exact (erf) form
    case K::NewGelu:
    case K::GeluPytorchTanh:
      return at::gelu(x, "tanh");
    case K::Relu:
      return at::relu(x);
    case K::Relu2:
      return at::relu(x).square();
    case K::Relu6:
      return at::clamp(x, 0.0, 6.0);
    case K::Silu:
    case K::Swish:
      return at::silu(x);
    case K::Sigmoid:
      return at::sigmoid(x);
    case K::HardSigmoid:
      return at::hardsigmoid(x);
    case K::SwiGlu: {
      auto halves = x.chunk(2, -1);
      return at::silu(halves[0]) * halves[1];
    }
    case K::HardSwish:
      return at::hardswish(x);
    case K::Elu:
      return at::elu(x, activation.parameter);
    case K::LeakyRelu:
      return at::leaky_relu(x, activation.parameter);
  }
  throw Error("unknown activation");
}

namespace {

// (batch, in, time) -> (batch, out, frames) through small_batch_linear on (batch x frames) rows
// of in x kernel values, or nothing where that product does not apply. The input is `head` (when
// given) then `tail` along time.
std::optional<at::Tensor> frames_product(const Conv1d& conv, const std::optional<at::Tensor>& head,
                                         const at::Tensor& tail,
                                         int64_t max_frames = kMaxFramesAsProduct) {
  if (conv.groups != 1 || conv.dilation != 1 || conv.padding != 0 || tail.dim() != 3) return {};
  const int64_t kernel = conv.weight.size(2);
  const int64_t length = (head ? head->size(2) : 0) + tail.size(2);
  if (length < kernel || !conv.weight.is_contiguous()) return {};
  const int64_t frames = (length - kernel) / conv.stride + 1;
  if (frames > max_frames) return {};
  const int64_t b = tail.size(0), out = conv.weight.size(0);
  auto rows = kernels::frame_rows(head, tail, kernel, conv.stride, frames);
  if (!rows) {
    const at::Tensor x = head ? join_frames(*head, tail) : tail;
    rows = x.unfold(2, kernel, conv.stride).permute({0, 2, 1, 3}).reshape({b * frames, -1});
  }
  auto y = kernels::small_batch_linear(*rows, conv.weight.view({out, -1}), conv.bias);
  if (!y) return {};
  if (auto last = kernels::frames_last(*y, b, frames)) return last;
  return y->view({b, frames, out}).permute({0, 2, 1}).contiguous();
}

// One input channel per group: the library's own heuristics send it to a slow path on the CPU
// (the codec's first convolution: 1.9 ms against 0.05 ms through oneDNN for one 80 ms frame).
bool single_input_channel_on_onednn(const Conv1d& conv, const at::Tensor& x) {
  return conv.weight.size(1) == 1 && conv.groups == 1 && x.device().is_cpu() &&
         x.scalar_type() == at::kFloat && conv.weight.scalar_type() == at::kFloat &&
         at::hasMKLDNN();
}

// The library's convolution, for what the kernels here do not cover.
at::Tensor library_conv1d(const Conv1d& conv, const at::Tensor& x) {
  const c10::optional<at::Tensor> b =
      conv.bias ? c10::optional<at::Tensor>(*conv.bias) : c10::nullopt;
  if (single_input_channel_on_onednn(conv, x))
    return at::mkldnn_convolution(x.contiguous(), conv.weight, b, {conv.padding}, {conv.stride},
                                  {conv.dilation}, conv.groups);
  return at::conv1d(x, conv.weight, b, conv.stride, conv.padding, conv.dilation, conv.groups);
}

// The hand-written convolutions with `epilogue`, or nothing where they decline.
std::optional<kernels::ConvOutputs> kernel_conv1d(const Conv1d& conv,
                                                  const std::optional<at::Tensor>& head,
                                                  const at::Tensor& tail,
                                                  const kernels::ConvEpilogue& epilogue) {
  if (conv.padding != 0 || conv.groups != 1) return std::nullopt;
  if (conv.stride == 1)
    return kernels::stride_one_conv1d(head, tail, conv.weight, conv.bias, conv.dilation, epilogue);
  if (conv.dilation != 1) return std::nullopt;
  return kernels::strided_conv1d(head, tail, conv.weight, conv.bias, conv.stride, epilogue,
                                 conv.phased_weight);
}

}  // namespace

void Conv1d::prepare_kernel_weights() {
  if (stride > 1 && dilation == 1 && groups == 1 && padding == 0 && weight.dim() == 3 &&
      weight.is_cpu() && weight.scalar_type() == at::kFloat)
    phased_weight = kernels::phase_weight(weight.contiguous(), stride);
}

at::Tensor Conv1d::forward(const at::Tensor& x) const {
  return forward_finished(std::nullopt, x, {}).sum;
}

at::Tensor Conv1d::forward_joined(const at::Tensor& head, const at::Tensor& tail) const {
  return forward_finished(head, tail, {}).sum;
}

// The bias goes into the convolution, which adds it as it writes each output instead of in a
// second pass over tens of megabytes at batch 64; so do the residual and the ELU where the
// kernels take them.
kernels::ConvOutputs Conv1d::forward_finished(const std::optional<at::Tensor>& head,
                                              const at::Tensor& tail,
                                              const ConvFinish& finish) const {
  kernels::ConvEpilogue epilogue;
  epilogue.residual = finish.residual;
  const bool elu = finish.activation && finish.activation->kind == Activation::Kind::Elu;
  if (elu) {
    epilogue.elu_alpha = static_cast<float>(finish.activation->parameter);
    epilogue.keep_sum = finish.keep_sum;
  }
  // A few output frames are a product with the weight; more go to the kernels here, with the
  // carried frames read in place. What they decline is a product too for a single slot (the
  // encoder's third strided convolution, 16 frames: a batch-1 encode step 5 to 7% faster than
  // through the library's), and the library's for several.
  std::optional<kernels::ConvOutputs> done;
  at::Tensor plain;  // the convolution alone, where no kernel took the epilogue
  const int64_t length = (head ? head->size(-1) : 0) + tail.size(-1);
  const int64_t reach = (weight.size(-1) - 1) * dilation + 1;
  const bool few_frames = length >= reach && (length - reach) / stride + 1 <= kMaxFramesAsProduct;
  auto joined = [&] { return head ? join_frames(*head, tail) : tail; };
  std::optional<at::Tensor> product;
  if (few_frames) product = frames_product(*this, head, tail);
  if (product) {
    plain = *std::move(product);
  } else {
    done = kernel_conv1d(*this, head, tail, epilogue);
    if (!done) {
      const at::Tensor all = joined();
      std::optional<at::Tensor> one_slot;
      if (all.dim() == 3 && all.size(0) == 1)
        one_slot = frames_product(*this, std::nullopt, all, std::numeric_limits<int64_t>::max());
      plain = one_slot ? *std::move(one_slot) : library_conv1d(*this, all);
    }
  }
  if (done) {
    if (finish.activation && !elu)
      done->activated = apply_activation(done->sum, *finish.activation);
    return *std::move(done);
  }
  // Every path above returns a tensor of its own, so the residual can go in in place; it must
  // match the output, which an in-place add would otherwise broadcast.
  if (finish.residual) {
    if (finish.residual->sizes() != plain.sizes())
      throw Error("convolution residual " + shape_string(finish.residual->sizes()) +
                  " differs from its output " + shape_string(plain.sizes()));
    plain.add_(*finish.residual);
  }
  kernels::ConvOutputs outputs;
  if (finish.activation) outputs.activated = apply_activation(plain, *finish.activation);
  outputs.sum = std::move(plain);
  return outputs;
}

namespace {

// The ELU's alpha of a finish the kernels' epilogue does, or nothing.
std::optional<float> elu_alpha(const ConvFinish& finish) {
  if (!finish.activation || finish.activation->kind != Activation::Kind::Elu) return std::nullopt;
  return static_cast<float>(finish.activation->parameter);
}

// The pair in one pass (kernels::residual_pair_conv1d), or nothing where it does not apply.
std::optional<kernels::ConvOutputs> fused_pair(const Conv1d& first,
                                               const std::optional<at::Tensor>& head,
                                               const at::Tensor& tail, const ConvFinish& finish,
                                               const Conv1d& pointwise,
                                               const ConvFinish& pointwise_finish) {
  const auto hidden_alpha = elu_alpha(finish);
  if (!hidden_alpha || finish.residual || first.padding != 0 || first.groups != 1 ||
      first.stride != 1 || pointwise.padding != 0 || pointwise.groups != 1 ||
      pointwise.stride != 1 || pointwise.dilation != 1 || pointwise.weight.dim() != 3 ||
      pointwise.weight.size(2) != 1)
    return std::nullopt;
  kernels::ConvEpilogue epilogue;
  epilogue.residual = pointwise_finish.residual;
  if (pointwise_finish.activation) {
    const auto alpha = elu_alpha(pointwise_finish);
    if (!alpha) return std::nullopt;
    epilogue.elu_alpha = alpha;
    epilogue.keep_sum = pointwise_finish.keep_sum;
  }
  return kernels::residual_pair_conv1d(head, tail, first.weight, first.bias, first.dilation,
                                       *hidden_alpha, pointwise.weight, pointwise.bias, epilogue);
}

}  // namespace

kernels::ConvOutputs Conv1d::forward_then_pointwise(const std::optional<at::Tensor>& head,
                                                    const at::Tensor& tail,
                                                    const ConvFinish& finish,
                                                    const Conv1d& pointwise,
                                                    const ConvFinish& pointwise_finish) const {
  if (auto done = fused_pair(*this, head, tail, finish, pointwise, pointwise_finish))
    return *std::move(done);
  const kernels::ConvOutputs hidden = forward_finished(head, tail, finish);
  return pointwise.forward_finished(std::nullopt, finish.activation ? hidden.activated : hidden.sum,
                                    pointwise_finish);
}

const at::Tensor& StreamTensor::value() const {
  if (!t_) throw Error("stream tensor holds nothing");
  return *t_;
}

StreamTensor StreamTensor::concat(int64_t dim, const StreamTensor& other) const {
  if (!t_) return other;
  if (!other.t_) return *this;
  return StreamTensor(at::cat({*t_, *other.t_}, dim));
}

StreamTensor StreamTensor::apply_activation(const Activation& activation) const {
  if (!t_) return {};
  return StreamTensor(zorvi::apply_activation(*t_, activation));
}

StreamTensor StreamTensor::apply_conv(const Conv1d& conv) const {
  if (!t_) return {};
  return StreamTensor(conv.forward(*t_));
}

std::pair<StreamTensor, StreamTensor> StreamTensor::split(int64_t dim, int64_t length) const {
  if (!t_) return {};
  const int64_t size = t_->size(dim);
  const int64_t n = std::min(std::max<int64_t>(length, 0), size);
  if (n == 0) return {StreamTensor(), *this};
  StreamTensor head(t_->narrow(dim, 0, n));
  if (n >= size) return {head, StreamTensor()};
  return {head, StreamTensor(t_->narrow(dim, n, size - n))};
}

StreamTensor StreamTensor::narrow(int64_t dim, int64_t offset, int64_t length) const {
  if (!t_) return {};
  const int64_t size = t_->size(dim);
  if (offset >= size) return {};
  if (offset < 0) throw Error("negative narrow offset " + std::to_string(offset));
  return StreamTensor(
      t_->narrow(dim, offset, std::min(std::max<int64_t>(length, 0), size - offset)));
}

std::string StreamTensor::shape_text() const {
  return t_ ? shape_string(t_->sizes()) : "Empty";
}

StreamMask::StreamMask(std::vector<bool> flags, at::Device device) {
  std::vector<uint8_t> bytes(flags.begin(), flags.end());
  auto t = at::empty({static_cast<int64_t>(bytes.size())}, at::TensorOptions().dtype(at::kByte));
  if (!bytes.empty()) std::memcpy(t.data_ptr(), bytes.data(), bytes.size());
  tensor_ = t.to(device);
  flags_ = std::move(flags);
}

StreamingBinOp::StreamingBinOp(BinOp op, int64_t dim) : op_(op), dim_(dim) {}

// A copy starts its own stream: the tails are per-stream state.
StreamingBinOp::StreamingBinOp(const StreamingBinOp& other) : op_(other.op_), dim_(other.dim_) {}

StreamingBinOp& StreamingBinOp::operator=(const StreamingBinOp& other) {
  op_ = other.op_;
  dim_ = other.dim_;
  reset_state();
  return *this;
}

namespace {

std::string head_text(const StreamTensor& t) {
  if (!t) return "None";
  std::ostringstream s;
  s << "Some(" << t.value() << ")";
  return s.str();
}

at::Tensor apply_op(BinOp op, const at::Tensor& l, const at::Tensor& r) {
  if (!l.sizes().equals(r.sizes()))
    throw Error("shape mismatch in streaming bin op " + shape_string(l.sizes()) + " " +
                shape_string(r.sizes()));
  switch (op) {
    case BinOp::Add:
      return l + r;
    case BinOp::Mul:
      return l * r;
    case BinOp::Sub:
      return l - r;
    case BinOp::Div:
      return l / r;
  }
  throw Error("unknown bin op");
}

int64_t length_of(const StreamTensor& t, int64_t dim) {
  return t ? t.value().size(dim) : 0;
}

}  // namespace

StreamTensor StreamingBinOp::step(const StreamTensor& lhs, const StreamTensor& rhs,
                                  const StreamMask& mask) {
  // Everything goes into locals first so a failure leaves both tails as they were.
  const StreamTensor left = lhs_tail_.concat(dim_, lhs);
  const StreamTensor right = rhs_tail_.concat(dim_, rhs);
  const int64_t n = std::min(length_of(left, dim_), length_of(right, dim_));
  auto [left_head, left_rest] = left.split(dim_, n);
  auto [right_head, right_rest] = right.split(dim_, n);
  StreamTensor result;
  if (left_head && right_head)
    result = StreamTensor(apply_op(op_, left_head.value(), right_head.value()));
  else if (left_head || right_head)
    throw Error("INTERNAL ERROR inconsistent lhs and rhs " + head_text(left_head) + " " +
                head_text(right_head));
  if (!mask.is_none() && (left_rest || right_rest))
    throw Error("cannot use a stream mask with a streaming bin op " + left_rest.shape_text() + " " +
                right_rest.shape_text() + " " + left_head.shape_text() + " " +
                right_head.shape_text());
  lhs_tail_ = left_rest;
  rhs_tail_ = right_rest;
  return result;
}

void StreamingBinOp::reset_state() {
  lhs_tail_ = {};
  rhs_tail_ = {};
}

void StreamingBinOp::reset_batch_idx(int64_t batch_idx) {
  // The tails can be views of a caller's input (split does not copy): zero a private copy so the
  // reset never writes into memory someone else holds.
  auto zeroed = [&](const StreamTensor& tail) -> StreamTensor {
    if (!tail) return {};
    const auto& t = tail.value();
    if (batch_idx < 0 || batch_idx >= t.size(0))
      throw Error("batch_idx " + std::to_string(batch_idx) +
                  " is out of bounds for a tail of batch " + std::to_string(t.size(0)));
    auto own = t.clone(at::MemoryFormat::Contiguous);
    own[batch_idx].zero_();
    return StreamTensor(own);
  };
  auto lhs = zeroed(lhs_tail_);
  auto rhs = zeroed(rhs_tail_);
  lhs_tail_ = lhs;
  rhs_tail_ = rhs;
}

}  // namespace zorvi
