#pragma once
// The streaming vocabulary shared by every layer: the value passed between layers (a tensor or
// nothing yet), the per-slot activity mask, and the streaming element-wise binary op whose two
// operands arrive in chunks of different lengths.
//
// Every streaming layer offers the same operations as ordinary members (no virtual dispatch):
//   step(StreamTensor, const StreamMask&) -> StreamTensor   next chunk; whatever output is complete
//   reset_state()                                          forget everything, start a new stream
//   reset_batch_idx(batch_idx[, batch_size])               restart one slot only (batched layers)
// A layer is stepped by one owner at a time. Copying a layer shares its weights and gives the
// copy a fresh stream state.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/config.h"
#include "model/conv_kernels.h"

namespace zorvi {

at::Tensor apply_activation(const at::Tensor& x, const Activation& activation);

// Frames up to which a convolution (output frames) or a transposed convolution (input frames) is
// a product of the frames with the weight through the linear kernels. Streaming codec steps have
// one to a few frames per layer, where the library's convolutions run their few-row products
// through OpenBLAS on one thread: the encoder's last stride convolution (1024 x 8192 weights,
// two frames) took 5 ms that way and 14 ms through oneDNN, while the product reads its 32 MB of
// weights at the memory's rate.
inline constexpr int64_t kMaxFramesAsProduct = 4;

// What a convolution does with its output: a residual of the output's shape added after the
// bias, then an activation of that sum. With an activation and `keep_sum` false the sum may be
// left out. The hand-written kernels do both while each output is in registers (ELU only).
struct ConvFinish {
  std::optional<at::Tensor> residual;
  std::optional<Activation> activation;
  bool keep_sum = true;
};

// A 1-D convolution with its fixed parameters; the codec's streaming convolutions run through it.
struct Conv1d {
  at::Tensor weight;  // (out channels, in channels / groups, kernel)
  std::optional<at::Tensor> bias;
  int64_t padding = 0;
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t groups = 1;
  // The weight as the stride kernel reads it (kernels::phase_weight), made once at load for a
  // stride layer on the CPU, so that steps on several threads only read it.
  at::Tensor phased_weight;

  // Fills phased_weight when the stride kernel can take this layer.
  void prepare_kernel_weights();

  at::Tensor forward(const at::Tensor& x) const;
  // forward(head then tail along time), without joining them in memory where it can.
  at::Tensor forward_joined(const at::Tensor& head, const at::Tensor& tail) const;
  // forward_joined (or forward without a head) and then `finish`.
  kernels::ConvOutputs forward_finished(const std::optional<at::Tensor>& head,
                                        const at::Tensor& tail, const ConvFinish& finish) const;
  // forward_finished with `finish`, then `pointwise` (kernel 1, stride 1) over that output (its
  // activation when `finish` has one) with `pointwise_finish`; in one pass where the kernels
  // take the pair, the same values either way.
  kernels::ConvOutputs forward_then_pointwise(const std::optional<at::Tensor>& head,
                                              const at::Tensor& tail, const ConvFinish& finish,
                                              const Conv1d& pointwise,
                                              const ConvFinish& pointwise_finish) const;
};

class StreamTensor {
 public:
  StreamTensor() = default;  // nothing
  explicit StreamTensor(at::Tensor t) : t_(std::move(t)) {}
  static StreamTensor empty() { return {}; }

  bool has_value() const { return t_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const std::optional<at::Tensor>& as_option() const { return t_; }
  const at::Tensor& value() const;  // throws when nothing

  // This one first along `dim`; nothing on either side is skipped.
  StreamTensor concat(int64_t dim, const StreamTensor& other) const;
  StreamTensor apply_activation(const Activation& activation) const;
  StreamTensor apply_conv(const Conv1d& conv) const;
  // (first min(length, size) positions, the rest); empty halves are nothing. Views, no copies.
  std::pair<StreamTensor, StreamTensor> split(int64_t dim, int64_t length) const;
  // Positions offset.. offset+length, cut to the end; nothing when offset is at or past the end.
  StreamTensor narrow(int64_t dim, int64_t offset, int64_t length) const;

  // "[1, 8, 3]" or "Empty".
  std::string shape_text() const;

 private:
  std::optional<at::Tensor> t_;
};

// Which batch slots take part in a step: nothing (all), or one flag per slot with the same flags
// as a uint8 tensor on the model's device for selections made there.
class StreamMask {
 public:
  StreamMask() = default;  // every slot active
  StreamMask(std::vector<bool> flags, at::Device device);

  bool is_none() const { return !tensor_.has_value(); }
  bool is_active(size_t batch_idx) const { return is_none() || flags_.at(batch_idx); }
  const std::vector<bool>& flags() const { return flags_; }  // empty when nothing
  const std::optional<at::Tensor>& tensor() const { return tensor_; }

 private:
  std::vector<bool> flags_;
  std::optional<at::Tensor> tensor_;
};

enum class BinOp { Add, Mul, Sub, Div };

class StreamingBinOp {
 public:
  // `dim` counted from the end: -1 is the last dimension.
  StreamingBinOp(BinOp op, int64_t dim);
  StreamingBinOp(const StreamingBinOp& other);
  StreamingBinOp& operator=(const StreamingBinOp& other);
  StreamingBinOp(StreamingBinOp&&) = default;
  StreamingBinOp& operator=(StreamingBinOp&&) = default;

  StreamTensor step(const StreamTensor& lhs, const StreamTensor& rhs, const StreamMask& mask);
  void reset_state();
  // Zeroes slot `batch_idx` of whatever is buffered; the tails keep their length.
  void reset_batch_idx(int64_t batch_idx);

  const StreamTensor& lhs_tail() const { return lhs_tail_; }
  const StreamTensor& rhs_tail() const { return rhs_tail_; }

 private:
  BinOp op_;
  int64_t dim_;
  StreamTensor lhs_tail_;
  StreamTensor rhs_tail_;
};

}  // namespace zorvi
