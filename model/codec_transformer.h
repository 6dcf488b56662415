#pragma once
// The codec's transformer on each side of its quantiser: the streaming projected transformer,
// or the per-slot batched one when the codec itself is built per batch slot. The form is chosen
// once at construction.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "model/batched_transformer.h"
#include "model/config.h"
#include "model/streaming.h"
#include "model/transformer.h"
#include "model/weights.h"

namespace zorvi {

class CodecTransformer {
 public:
  // With a batch size: the batched form; otherwise the streaming form. One output of `dim`.
  CodecTransformer(std::optional<int64_t> batch_size, int64_t dim, const TransformerConfig& cfg,
                   const ModelWeights& vb);

  // The streaming form ignores the mask (all slots advance together).
  StreamTensor step(const StreamTensor& x, const StreamMask& mask);
  std::vector<at::Tensor> forward(const at::Tensor& x, const StreamMask& mask);
  void reset_state();
  void reset_batch_idx(int64_t batch_idx, int64_t batch_size);

  bool is_batched() const { return std::holds_alternative<BatchedProjTransformer>(form_); }

 private:
  std::variant<ProjTransformer, BatchedProjTransformer> form_;
};

}  // namespace zorvi
