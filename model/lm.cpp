/*
 * Runs one step of the language model over either of two main transformers, held in a variant and
 * chosen at construction. Token ids are embedded and summed, the condition is added, and the
 * result goes through the transformer, the output norm and the text projection. The normalised
 * hidden state is returned beside the logits, so that the caller can sample a text token first and
 * then pass both to the audio sampling methods. Streaming state advances inside the transformer on
 * each forward call, so steps must be run in stream order.
 */
#include "model/lm.h"

#include <iostream>

#include "base/error.h"
#include "model/lm_verbose.h"
#include "model/streaming.h"

namespace zorvi {

namespace {

// An absent depth transformer is a valid configuration: the audio sampling methods and num_slices
// then return nothing. Its input width is the main d_model because it is fed that transformer's
// hidden states.
std::optional<DepFormer> make_depformer(const LmConfig& cfg, const ModelWeights& vb) {
  if (!cfg.depformer) return std::nullopt;
  return DepFormer(cfg.text_in_vocab_size, cfg.audio_vocab_size,
                   static_cast<int64_t>(cfg.transformer.d_model), *cfg.depformer,
                   vb.pp("depformer"));
}

void print_ids(const std::optional<at::Tensor>& text,
               const std::vector<std::optional<at::Tensor>>& audio) {
  std::cout << "text_ids " << (text ? ids_string(*text) : "none") << "\n";
  std::cout << "audio_ids ";
  for (const auto& a : audio) std::cout << ' ' << (a ? ids_string(*a) : "none");
  std::cout << "\n";
}

// The batched stack needs explicit flags; no mask means every slot takes part.
StreamMask batched_mask(const BatchedTransformer& t, const StreamMask* mask, at::Device device) {
  // A mask whose is_none() holds counts as no mask at all, the same as a null pointer.
  if (mask != nullptr && !mask->is_none()) return *mask;
  // One flag per slot, so the length comes from the transformer and not from the input: three
  // slots give {true, true, true}.
  return StreamMask(std::vector<bool>(static_cast<size_t>(t.batch_size()), true), device);
}

}  // namespace

MultistreamLm::MultistreamLm(const LmConfig& cfg, const ModelWeights& vb)
    : MultistreamLm(cfg, vb, std::nullopt) {}

// The presence of batch_size alone selects the variant's alternative in the private constructor;
// the public constructor passes nullopt and gets the StreamingTransformer.
MultistreamLm MultistreamLm::new_batched(int64_t batch_size, const LmConfig& cfg,
                                         const ModelWeights& vb) {
  return MultistreamLm(cfg, vb, batch_size);
}

// Members are built in the order the checkpoint layout lists them, so the first missing tensor
// reported is the first one the loader looks for.
MultistreamLm::MultistreamLm(const LmConfig& cfg, const ModelWeights& vb,
                             std::optional<int64_t> batch_size)
    : depformer_(make_depformer(cfg, vb)),
      text_emb_(static_cast<int64_t>(cfg.text_in_vocab_size),
                static_cast<int64_t>(cfg.transformer.d_model), std::nullopt, vb.pp("text_emb")),
      out_norm_(Norm::make(static_cast<int64_t>(cfg.transformer.d_model), cfg.transformer.norm,
                           vb.pp("out_norm"))),
      text_linear_(static_cast<int64_t>(cfg.transformer.d_model),
                   static_cast<int64_t>(cfg.text_out_vocab_size), false, vb.pp("text_linear")),
      transformer_(batch_size ? MainTransformer(std::in_place_type<BatchedTransformer>, *batch_size,
                                                cfg.transformer, vb.pp("transformer"))
                              : MainTransformer(std::in_place_type<StreamingTransformer>,
                                                cfg.transformer, vb.pp("transformer"))),
      audio_vocab_size_(cfg.audio_vocab_size),
      text_in_vocab_size_(cfg.text_in_vocab_size),
      dtype_(vb.dtype()) {
  // The members initialised above were built in the order the class declares them, whatever the
  // order of the initialiser list, so moving a field in the class changes which tensor is looked
  // up first.
  const auto d_model = static_cast<int64_t>(cfg.transformer.d_model);
  const ModelWeights emb = vb.pp("emb");
  audio_embs_.reserve(cfg.audio_codebooks);
  for (uint64_t i = 0; i < cfg.audio_codebooks; ++i) {
    audio_embs_.emplace_back(static_cast<int64_t>(cfg.audio_vocab_size), d_model, std::nullopt,
                             emb.pp(i));
  }
  // Stays null without conditioners, and condition_provider() then returns a null pointer.
  if (cfg.conditioners) {
    condition_provider_ = std::make_shared<const ConditionProvider>(d_model, *cfg.conditioners,
                                                                    vb.pp("condition_provider"));
  }
  // Without this configuration the vector stays empty, so num_extra_heads() is 0 and
  // run_extra_heads returns an empty list.
  if (cfg.extra_heads) {
    const ModelWeights heads = vb.pp("extra_heads");
    for (uint64_t j = 0; j < cfg.extra_heads->num_heads; ++j) {
      extra_heads_.emplace_back(d_model, static_cast<int64_t>(cfg.extra_heads->dim), false,
                                heads.pp(j));
    }
  }
}

std::optional<size_t> MultistreamLm::num_slices() const {
  if (!depformer_) return std::nullopt;
  return depformer_->num_slices();
}

// Sums one embedding per stream that is present. batch_without_text sizes the starting zeros when
// there is no text to give the batch; it is not read otherwise.
at::Tensor MultistreamLm::embed_inputs(const std::optional<at::Tensor>& text,
                                       const std::vector<std::optional<at::Tensor>>& audio,
                                       const Condition* condition, int64_t batch_without_text) {
  // Surplus audio entries are ignored and missing ones add nothing: 20 entries against 16 tables
  // use the first 16.
  const size_t n = std::min(audio.size(), audio_embs_.size());
  at::Tensor x;
  if (text) {
    // The lookups hold pointers to the member tables, so the tables must stay in place until the
    // sum is done.
    std::vector<EmbeddingLookup> lookups{{&text_emb_, *text}};
    for (size_t i = 0; i < n; ++i)
      if (audio[i]) lookups.push_back({&audio_embs_[i], *audio[i]});
    x = summed_embeddings(lookups);
  } else {
    // The zeros take the model's dtype and device so that adding embeddings changes neither. With
    // no audio either, x stays zero until the condition is added.
    x = at::zeros({batch_without_text, 1, text_emb_.table().size(1)},
                  at::TensorOptions().dtype(dtype_).device(device()));
    for (size_t i = 0; i < n; ++i)
      if (audio[i]) x = x + audio_embs_[i].forward(*audio[i]);
  }
  if (condition != nullptr) x = x + condition->tensor;
  return x;
}

LmOutput MultistreamLm::forward(std::optional<at::Tensor> text,
                                std::vector<std::optional<at::Tensor>> audio,
                                const Condition* condition, const StreamMask* mask) {
  const bool verbose = verbose_enabled();
  // Printed before any tensor work, so the ids of a step that fails further on are still shown.
  if (verbose) print_ids(text, audio);
  // A batch of 1 is enough without text, since adding a larger audio embedding broadcasts the
  // zeros.
  const at::Tensor x = embed_inputs(text, audio, condition, 1);
  const at::Tensor y = std::visit(
      [&](auto& t) -> at::Tensor {
        using T = std::decay_t<decltype(t)>;
        // The two transformers take different arguments, so the choice is made at compile time and
        // each instance of the lambda holds just the call its type accepts.
        if constexpr (std::is_same_v<T, BatchedTransformer>) {
          return t.forward(x, std::nullopt, batched_mask(t, mask, x.device()));
        } else {
          // This stack moves its slots together, so the mask is not consulted.
          return t.forward(x);
        }
      },
      transformer_);
  const at::Tensor h = out_norm_.forward(y);
  at::Tensor logits = text_linear_.forward(h);
  if (verbose) std::cout << "logits:\n" << logits << "\n";
  return {std::move(logits), h};
}

LmOutput MultistreamLm::forward_cross(std::optional<at::Tensor> text,
                                      std::vector<std::optional<at::Tensor>> audio,
                                      const at::Tensor& cross_source, const Condition* condition,
                                      const StreamMask* mask) {
  if (verbose_enabled()) print_ids(text, audio);
  // The cross-attention source supplies the batch when text is absent, so the zeros already have
  // one row per source row.
  const at::Tensor x = embed_inputs(text, audio, condition, cross_source.size(0));
  const at::Tensor y = std::visit(
      [&](auto& t) -> at::Tensor {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BatchedTransformer>) {
          return t.forward(x, cross_source, batched_mask(t, mask, x.device()));
        } else {
          return t.forward(x, cross_source);
        }
      },
      transformer_);
  const at::Tensor h = out_norm_.forward(y);
  return {text_linear_.forward(h), h};
}

// The heads read the normalised hidden state that forward returns, one output per head in
// checkpoint order.
std::vector<at::Tensor> MultistreamLm::run_extra_heads(const at::Tensor& hidden) {
  std::vector<at::Tensor> out;
  out.reserve(extra_heads_.size());
  for (const auto& head : extra_heads_) out.push_back(head.forward(hidden));
  return out;
}

std::optional<std::vector<uint32_t>> MultistreamLm::sample_audio(
    const at::Tensor& hidden, std::optional<uint32_t> text_token,
    const AcousticDelayForcing& forcing, TokenSampler& sampler) {
  // Nothing, unlike an empty vector, tells the caller that there is no depth transformer;
  // MultistreamState::step stores pads in that case.
  if (!depformer_) return std::nullopt;
  return depformer_->sample(hidden, text_token, forcing, sampler);
}

std::optional<std::vector<uint32_t>> MultistreamLm::sample_audio_cfg(
    const at::Tensor& hidden, double alpha, std::optional<uint32_t> text_token,
    const AcousticDelayForcing& forcing, TokenSampler& sampler) {
  if (!depformer_) return std::nullopt;
  return depformer_->sample_cfg(hidden, alpha, text_token, forcing, sampler);
}

void MultistreamLm::reset_state() {
  // Resets the main transformer alone; weights and the depth transformer are not touched. The
  // generic lambda needs both alternatives to offer the same call.
  std::visit([](auto& t) { t.reset_state(); }, transformer_);
}

void MultistreamLm::reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
  std::visit([&](auto& t) { t.reset_batch_idx(batch_idx, batch_size); }, transformer_);
}

}  // namespace zorvi
