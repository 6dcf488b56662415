/*
 * Holds one of two transformer forms in a variant and passes each call to the one that was built,
 * so callers use a single interface whichever form keeps the state.
 */
#include "model/codec_transformer.h"

namespace zorvi {

namespace {

// The choice rests on whether a batch size is present, not on its value. Both forms get a single
// output as wide as the input.
std::variant<ProjTransformer, BatchedProjTransformer> make_form(std::optional<int64_t> batch_size,
                                                                int64_t dim,
                                                                const TransformerConfig& cfg,
                                                                const ModelWeights& vb) {
  if (batch_size) return BatchedProjTransformer(dim, {dim}, *batch_size, cfg, vb);
  return ProjTransformer(dim, {dim}, cfg, vb);
}

// Inherits the call operators of several lambdas, so that std::visit picks the one matching the
// held form.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the braces at the call sites deduce the lambda types, which cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

CodecTransformer::CodecTransformer(std::optional<int64_t> batch_size, int64_t dim,
                                   const TransformerConfig& cfg, const ModelWeights& vb)
    : form_(make_form(batch_size, dim, cfg, vb)) {}

StreamTensor CodecTransformer::step(const StreamTensor& x, const StreamMask& mask) {
  return std::visit(Overloaded{[&](ProjTransformer& p) { return p.step(x); },
                               [&](BatchedProjTransformer& p) { return p.step(x, mask); }},
                    form_);
}

std::vector<at::Tensor> CodecTransformer::forward(const at::Tensor& x, const StreamMask& mask) {
  return std::visit(Overloaded{[&](ProjTransformer& p) { return p.forward(x); },
                               [&](BatchedProjTransformer& p) { return p.forward(x, mask); }},
                    form_);
}

// One generic lambda is enough here because both forms offer the same call.
void CodecTransformer::reset_state() {
  std::visit([](auto& p) { p.reset_state(); }, form_);
}

void CodecTransformer::reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
  std::visit([&](auto& p) { p.reset_batch_idx(batch_idx, batch_size); }, form_);
}

}  // namespace zorvi
