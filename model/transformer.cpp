/*
 * Runs each chunk of a stream through a stack of layers and builds once per chunk what they share:
 * the attention mask, the rotary tables or the sinusoidal offsets. The cache of layer 0 speaks for
 * the whole stack on the stream position and the visible key positions. last_reset_pos_ holds one
 * restart position per batch slot; the first forward or reset_batch_idx sizes it, and reset_state
 * empties it. Projections wraps the stack with layout swaps and width changes, so ProjTransformer
 * goes through in, forward and out in that order.
 */
#include "model/transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"

namespace zorvi {

namespace {

void check_config(const TransformerConfig& cfg) {
  // current_position and forward read layers_.front(), which is undefined on an empty stack.
  if (cfg.num_layers == 0) throw Error("a transformer needs at least one layer (num_layers is 0)");
  if (cfg.num_heads == 0) throw Error("num_heads must not be 0");
  if (cfg.context == 0) throw Error("context must not be 0");
}

// The t stream positions from start on, so start 10 and t 3 give 10, 11, 12.
at::Tensor positions_tensor(uint64_t start, int64_t t, at::Device device) {
  return at::arange(static_cast<int64_t>(start), static_cast<int64_t>(start) + t,
                    at::TensorOptions().dtype(at::kLong))
      .to(device);
}

}  // namespace

// Frequencies fall geometrically from 1 to 1/max_period: dim 8 and max_period 10000 give half = 4,
// exponents 0, 1/3, 2/3 and 1, and so about 1, 0.046, 0.0022 and 0.0001.
at::Tensor sinusoidal_embedding(const at::Tensor& positions, int64_t dim, uint64_t max_period) {
  const int64_t half = dim / 2;
  std::vector<float> freqs(half);
  const float base = static_cast<float>(max_period);
  for (int64_t i = 0; i < half; ++i)
    freqs[i] = 1.0f / std::pow(base, static_cast<float>(i) / static_cast<float>(half - 1));
  auto f = at::tensor(freqs, at::TensorOptions().dtype(at::kFloat))
               .view({1, half})
               .to(positions.device());
  // A (t, 1) column times a (1, half) row broadcasts to (t, half); joining cosines and sines
  // doubles the width.
  auto angles = positions.to(at::kFloat).view({-1, 1}) * f;
  return at::cat({at::cos(angles), at::sin(angles)}, -1);
}

StreamingTransformer::StreamingTransformer(const TransformerConfig& cfg, const ModelWeights& vb)
    : max_period_(cfg.max_period),
      num_heads_(static_cast<int64_t>(cfg.num_heads)),
      context_(cfg.context),
      causal_(cfg.causal),
      positional_embedding_(cfg.positional_embedding) {
  // Must run before the rotary setup, which divides d_model by num_heads.
  check_config(cfg);
  const auto layers_vb = vb.pp("layers");
  if (cfg.positional_embedding == PositionalEmbedding::Rope)
    rope_.emplace(static_cast<int64_t>(cfg.d_model / cfg.num_heads), cfg.max_period, vb.device());
  std::optional<ModelWeights> shared;
  if (cfg.shared_cross_attn) shared = layers_vb.pp(uint64_t{0});
  layers_.reserve(cfg.num_layers);
  for (uint64_t i = 0; i < cfg.num_layers; ++i)
    layers_.emplace_back(cfg, layers_vb.pp(i), shared, [&](const ModelWeights& attn_vb) {
      return MultiHeadAttention(cfg, attn_vb);
    });
}

// Layers copy with empty caches (RingKvCache copies empty); the reset positions go too.
StreamingTransformer::StreamingTransformer(const StreamingTransformer& other)
    : layers_(other.layers_),
      max_period_(other.max_period_),
      num_heads_(other.num_heads_),
      context_(other.context_),
      rope_(other.rope_),
      causal_(other.causal_),
      positional_embedding_(other.positional_embedding_) {}

StreamingTransformer& StreamingTransformer::operator=(const StreamingTransformer& other) {
  if (this != &other) {
    // Copying first leaves this object unchanged if the copy throws. The std::move selects the
    // defaulted move assignment, so this does not recurse.
    StreamingTransformer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

uint64_t StreamingTransformer::current_position() const {
  return layers_.front().self_attn().cache().current();
}

// Builds an additive mask (b, num_heads, t, keys) with 0 for visible and -inf for hidden entries,
// or nothing when no entry needs hiding. keys must not be empty, because its minimum is
// dereferenced; forward checks that first.
std::optional<at::Tensor> StreamingTransformer::attention_mask(int64_t b, int64_t t,
                                                               const std::vector<uint64_t>& keys,
                                                               const at::Tensor& like) const {
  const uint64_t smallest = *std::min_element(keys.begin(), keys.end());
  // A reset only matters if it is later than the oldest key: with keys from 5 on, a reset at 5
  // hides nothing, one at 6 hides key 5.
  const bool resets_visible = std::any_of(last_reset_pos_.begin(), last_reset_pos_.end(),
                                          [&](uint64_t p) { return p > smallest; });
  // The common single-step case sees every cached entry: no mask to build or upload.
  if (t == 1 && !resets_visible) return std::nullopt;
  // The slot count was fixed earlier in the stream; a larger batch would index past
  // last_reset_pos_ below.
  if (static_cast<int64_t>(last_reset_pos_.size()) != b)
    throw Error("attention mask for " + std::to_string(last_reset_pos_.size()) +
                " slots does not fit a batch of " + std::to_string(b));
  const uint64_t start = current_position();
  const auto n = static_cast<int64_t>(keys.size());
  const float blocked = -std::numeric_limits<float>::infinity();
  auto mask = at::empty({b, 1, t, n}, at::TensorOptions().dtype(at::kFloat));
  // The pointer walks the buffer linearly, so the loops must nest in the order of the dimensions:
  // slot, query, key.
  float* out = mask.data_ptr<float>();
  for (int64_t slot = 0; slot < b; ++slot) {
    const uint64_t reset = last_reset_pos_[slot];
    for (int64_t i = 0; i < t; ++i) {
      const uint64_t q = start + static_cast<uint64_t>(i);
      for (int64_t j = 0; j < n; ++j) {
        // Hidden are keys before the slot's reset, keys after the query and keys more than
        // context_ steps back. With context_ 4, reset 0 and q 10, keys 6 to 10 stay visible.
        // Adding context_ to k avoids the unsigned wrap that q - context_ would give early in a
        // stream.
        const uint64_t k = keys[j];
        *out++ = (k < reset || k > q || q > k + context_) ? blocked : 0.0f;
      }
    }
  }
  // All heads view the same stored plane through expand, so the result must not be written in
  // place.
  return mask.to(like.device(), like.scalar_type()).expand({b, num_heads_, t, n});
}

at::Tensor StreamingTransformer::forward(const at::Tensor& x,
                                         const std::optional<at::Tensor>& source) {
  if (!causal_) throw Error("only causal mode is supported");
  if (x.dim() != 3)
    throw Error("transformer expects (batch, time, channels), got " + shape_string(x.sizes()));
  const int64_t b = x.size(0), t = x.size(1), c = x.size(2);
  // The first chunk sets the number of slots; a reset position of 0 hides nothing.
  if (last_reset_pos_.empty()) last_reset_pos_.assign(static_cast<size_t>(b), 0);
  // Read before the layers run, so that positions and mask count from the first step of this
  // chunk.
  const uint64_t start = current_position();
  const auto keys = layers_.front().self_attn().cache().positions(t);
  if (keys.empty()) throw Error("no positions, is t == 0?");
  const auto mask = attention_mask(b, t, keys, x);
  const bool sinusoidal = positional_embedding_ == PositionalEmbedding::Sin;
  at::Tensor positions;
  if (rope_ || sinusoidal) positions = positions_tensor(start, t, x.device());
  std::optional<RotaryTables> tables;
  if (rope_) tables = rope_->tables(positions);
  at::Tensor h = x;
  if (sinusoidal) {
    // Adding the f32 table to a narrower float type would silently promote the result to f32.
    if (x.scalar_type() != at::kFloat)
      throw Error("the sinusoidal embedding is f32; got an input of type " +
                  std::string(c10::toString(x.scalar_type())));
    // Half cosines and half sines always make an even width: 7 channels would get only 6.
    if (c % 2 != 0)
      throw Error("the sinusoidal embedding needs an even width, got " + std::to_string(c));
    // The (t, c) table broadcasts over the batch, and the sum is a new tensor, so the caller's x
    // is not modified.
    h = h + sinusoidal_embedding(positions, c, max_period_);
  }
  for (auto& layer : layers_) h = layer.forward(h, source, tables, mask);
  return h;
}

void StreamingTransformer::copy_state(const StreamingTransformer& other) {
  // Checked before anything is assigned, so a mismatch leaves this state as it was.
  if (other.layers_.size() != layers_.size())
    throw Error("cannot copy kv-caches as the transformers have different depths");
  // The reset positions belong with the shared entries: without them a restarted slot would see
  // its old keys again.
  last_reset_pos_ = other.last_reset_pos_;
  for (size_t i = 0; i < layers_.size(); ++i)
    layers_[i].self_attn().cache().share_from(other.layers_[i].self_attn().cache());
}

void StreamingTransformer::reset_state() {
  // Emptying rather than zeroing lets the next stream use a different batch size.
  last_reset_pos_.clear();
  for (auto& layer : layers_) layer.self_attn().cache().reset();
}

void StreamingTransformer::reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
  // batch_size counts only while no slots exist yet; a negative one is taken as 0, which makes
  // every index fail the check below.
  if (last_reset_pos_.empty())
    last_reset_pos_.assign(static_cast<size_t>(std::max<int64_t>(batch_size, 0)), 0);
  if (batch_idx < 0 || static_cast<size_t>(batch_idx) >= last_reset_pos_.size())
    throw Error("batch_idx " + std::to_string(batch_idx) + " is out of bounds for last_reset_pos");
  // The slot's positions do not return to 0. After a reset at 50 the mask hides its keys 0 to 49,
  // while the other slots carry on.
  last_reset_pos_[static_cast<size_t>(batch_idx)] = current_position();
}

Projections::Projections(int64_t input_dim, const std::vector<int64_t>& output_dims,
                         const TransformerConfig& cfg, const ModelWeights& vb)
    : conv_layout(cfg.conv_layout) {
  const auto d = static_cast<int64_t>(cfg.d_model);
  if (input_dim != d) input.emplace(input_dim, d, false, vb.pp("input_proj"));
  // Equal widths keep an empty entry, so outputs stays indexed like output_dims and the weight
  // names keep their numbers: with d_model 512, widths 512 and 1024 load only "output_projs.1".
  for (size_t i = 0; i < output_dims.size(); ++i) {
    if (output_dims[i] == d)
      outputs.emplace_back(std::nullopt);
    else
      outputs.emplace_back(ModelLinear(d, output_dims[i], false, vb.pp("output_projs").pp(i)));
  }
}

at::Tensor Projections::in(const at::Tensor& x) const {
  // Made contiguous once: every layer's result takes its input's strides, so a transposed view
  // would leave each element-wise op and product of every layer on strided memory (batch 64
  // codec encoder: 4% of its step).
  auto y = conv_layout ? x.transpose(1, 2).contiguous() : x;
  // The projection acts on the last dimension, so the channels must already have been moved there.
  return input ? input->forward(y) : y;
}

at::Tensor Projections::out(size_t i, const at::Tensor& y) const {
  auto z = outputs.at(i) ? outputs[i]->forward(y) : y;
  return conv_layout ? z.transpose(1, 2) : z;
}

ProjTransformer::ProjTransformer(int64_t input_dim, const std::vector<int64_t>& output_dims,
                                 const TransformerConfig& cfg, const ModelWeights& vb)
    : transformer_(cfg, vb.pp("transformer")), proj_(input_dim, output_dims, cfg, vb) {}

std::vector<at::Tensor> ProjTransformer::forward(const at::Tensor& x) {
  // The stack runs once and every output projects the same y; running it per output would feed the
  // chunk to the stream repeatedly.
  auto y = transformer_.forward(proj_.in(x));
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < proj_.outputs.size(); ++i) out.push_back(proj_.out(i, y));
  return out;
}

StreamTensor ProjTransformer::step(const StreamTensor& x) {
  if (!x) return {};
  // Checked before the transformer runs, so the failure does not advance the stream.
  if (proj_.outputs.empty()) throw Error("projected transformer has no output to step");
  return StreamTensor(proj_.out(0, transformer_.forward(proj_.in(x.value()))));
}

}  // namespace zorvi
