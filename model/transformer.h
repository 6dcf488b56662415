#pragma once
// The causal streaming transformer: a stack of pre-norm layers, each keeping the keys and values
// of the last `context` steps in a ring, so a stream of any length runs in bounded memory. All
// batch slots share one stream position; one slot can be restarted with `reset_batch_idx`,
// which hides its older cache entries behind the attention mask.
//
// Weights under the transformer's view: "layers.{i}.…" (see transformer_layer.h). The projected
// wrapper adds "transformer", "input_proj" and "output_projs.{k}".

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "model/attention.h"
#include "model/config.h"
#include "model/rotary.h"
#include "model/streaming.h"
#include "model/transformer_layer.h"
#include "model/weights.h"

namespace zorvi {

using TransformerLayer = BasicTransformerLayer<MultiHeadAttention>;

// The sinusoidal table of positions (t) for `dim` channels: cosines then sines, f32, (t, dim).
at::Tensor sinusoidal_embedding(const at::Tensor& positions, int64_t dim, uint64_t max_period);

class StreamingTransformer {
 public:
  StreamingTransformer(const TransformerConfig& cfg, const ModelWeights& vb);
  // A copy shares the weights and starts with empty caches (its own stream).
  StreamingTransformer(const StreamingTransformer& other);
  StreamingTransformer& operator=(const StreamingTransformer& other);
  StreamingTransformer(StreamingTransformer&&) = default;
  StreamingTransformer& operator=(StreamingTransformer&&) = default;

  // x (batch, time, d_model) -> same shape; the next chunk of the stream for every slot.
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& source = std::nullopt);

  // Continues from the other transformer's cache state; the buffers are shared, not copied (the
  // depth transformer hands its cache from slice to slice this way). The other transformer must
  // not be stepped again until it is reset or takes a state itself.
  void copy_state(const StreamingTransformer& other);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size);

  uint64_t current_position() const;
  const std::vector<uint64_t>& last_reset_pos() const { return last_reset_pos_; }
  size_t num_layers() const { return layers_.size(); }
  const TransformerLayer& layer(size_t i) const { return layers_.at(i); }

 private:
  std::optional<at::Tensor> attention_mask(int64_t b, int64_t t, const std::vector<uint64_t>& keys,
                                           const at::Tensor& like) const;

  std::vector<TransformerLayer> layers_;
  std::vector<uint64_t> last_reset_pos_;
  uint64_t max_period_;
  int64_t num_heads_;
  uint64_t context_;
  std::optional<RotaryEmbedding> rope_;
  bool causal_;
  PositionalEmbedding positional_embedding_;
};

// The optional projections around a transformer and the layout handling, shared by the streaming
// and the batched wrappers: "input_proj" (d_model, input width) when the input width differs, and
// "output_projs.{k}" (width k, d_model) for each output width that differs. No biases.
struct Projections {
  std::optional<ModelLinear> input;
  std::vector<std::optional<ModelLinear>> outputs;
  bool conv_layout = false;

  Projections(int64_t input_dim, const std::vector<int64_t>& output_dims,
              const TransformerConfig& cfg, const ModelWeights& vb);
  at::Tensor in(const at::Tensor& x) const;             // layout swap, then the input projection
  at::Tensor out(size_t i, const at::Tensor& y) const;  // output projection i, then the layout swap
};

// The streaming transformer between optional projections, for layouts (batch, channels, time)
// when conv_layout is set, else (batch, time, channels).
class ProjTransformer {
 public:
  ProjTransformer(int64_t input_dim, const std::vector<int64_t>& output_dims,
                  const TransformerConfig& cfg, const ModelWeights& vb);

  // One tensor per output width, in order.
  std::vector<at::Tensor> forward(const at::Tensor& x);
  // The first output only; nothing in gives nothing out and advances nothing.
  StreamTensor step(const StreamTensor& x);

  void reset_state() { transformer_.reset_state(); }
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
    transformer_.reset_batch_idx(batch_idx, batch_size);
  }
  StreamingTransformer& transformer() { return transformer_; }
  const StreamingTransformer& transformer() const { return transformer_; }

 private:
  StreamingTransformer transformer_;
  Projections proj_;
};

}  // namespace zorvi
