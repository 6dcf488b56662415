/*
 * Lists the tensors of a language model from its configuration, and builds the configurations that
 * tests and demos feed to it. Optional parts (depformer, conditioners, extra heads) add tensors
 * only when their field is set, so the choices made in a configuration builder decide which names
 * and shapes appear. The larger builders share helpers for the main stack and the per-slice one,
 * then switch on the parts of their variant. Speaker conditioning is separate: its tensors are
 * added by a call of their own.
 */
#include "model/testing/lm_weights.h"

namespace zorvi::testing {

namespace {

// Any kind other than RmsNorm gets the weight and bias pair. Gains are centred on 1 and biases on
// 0, so the layer stays near plain normalisation.
void add_norm_tensors(WeightList& list, const std::string& prefix, NormKind kind, int64_t d) {
  if (kind == NormKind::RmsNorm) {
    list.add(join_name(prefix, "alpha"), {1, 1, d}, 1.0f, 0.1f);
    return;
  }
  list.add(join_name(prefix, "weight"), {d}, 1.0f, 0.1f);
  list.add(join_name(prefix, "bias"), {d}, 0.0f, 0.1f);
}

}  // namespace

void add_conditioner_tensors(WeightList& list, int64_t d_model,
                             const std::map<std::string, ConditionerConfig>& conditioners,
                             const std::string& prefix) {
  for (const auto& [name, cfg] : conditioners) {
    const std::string base = join_name(prefix, "conditioners." + name);
    if (const auto* lut = std::get_if<LutConfig>(&cfg)) {
      // The table has one row more than n_bins: LutConfig{4, 6, ...} gives a 5 x 6 embedding, then
      // a projection from 6 to d_model.
      list.add_weight(join_name(base, "embed.weight"),
                      {static_cast<int64_t>(lut->n_bins) + 1, static_cast<int64_t>(lut->dim)});
      list.add_linear(join_name(base, "output_proj"), static_cast<int64_t>(lut->dim), d_model,
                      false);
    } else {
      const auto& cont = std::get<ContinuousAttributeConfig>(cfg);
      list.add_linear(join_name(base, "output_proj"), static_cast<int64_t>(cont.dim), d_model,
                      false);
    }
    // Both kinds have this vector, and it is d_model wide, the width after the projection and not
    // the conditioner's own dim.
    list.add(join_name(base, "learnt_padding"), {1, 1, d_model}, 0.0f, 0.5f);
  }
}

void add_lm_tensors(WeightList& list, const LmConfig& cfg, const std::string& prefix) {
  const auto d = static_cast<int64_t>(cfg.transformer.d_model);
  const auto audio_vocab = static_cast<int64_t>(cfg.audio_vocab_size);
  if (cfg.depformer) {
    const auto& dep = *cfg.depformer;
    const auto d_dep = static_cast<int64_t>(dep.transformer.d_model);
    // An unset rank must stay unset through the change of integer type, since that is what asks
    // add_embedding for the form without a rank.
    const std::optional<int64_t> low_rank =
        dep.low_rank_embeddings
            ? std::optional<int64_t>(static_cast<int64_t>(*dep.low_rank_embeddings))
            : std::nullopt;
    for (uint64_t k = 0; k < dep.num_slices; ++k) {
      const std::string slice = join_name(prefix, "depformer." + std::to_string(k));
      add_transformer_tensors(list, dep.transformer, join_name(slice, "transformer"));
      // Slice 0 embeds a text token and the later slices an audio token, so only the first table
      // is sized by the text vocabulary. In small_lm_config that is 33 rows against 21.
      const int64_t rows = k == 0 ? static_cast<int64_t>(cfg.text_in_vocab_size) : audio_vocab;
      list.add_embedding(join_name(slice, "emb"), rows, d_dep, low_rank);
      list.add_linear(join_name(slice, "linear_in"), d, d_dep, false);
      // One output fewer than the embedding has rows, so the last audio id can be an input but is
      // never predicted: 21 rows give 20 outputs.
      list.add_linear(join_name(slice, "linear_out"), d_dep, audio_vocab - 1, false);
    }
  }
  list.add_embedding(join_name(prefix, "text_emb"), static_cast<int64_t>(cfg.text_in_vocab_size),
                     d);
  add_norm_tensors(list, join_name(prefix, "out_norm"), cfg.transformer.norm, d);
  list.add_linear(join_name(prefix, "text_linear"), d,
                  static_cast<int64_t>(cfg.text_out_vocab_size), false);
  add_transformer_tensors(list, cfg.transformer, join_name(prefix, "transformer"));
  // Counted by audio_codebooks, which need not equal the number of depformer slices:
  // demo_conversation_config has 16 tables here and 8 slices.
  for (uint64_t i = 0; i < cfg.audio_codebooks; ++i) {
    list.add_embedding(join_name(prefix, "emb." + std::to_string(i)), audio_vocab, d);
  }
  if (cfg.conditioners) {
    add_conditioner_tensors(list, d, *cfg.conditioners, join_name(prefix, "condition_provider"));
  }
  if (cfg.extra_heads) {
    for (uint64_t j = 0; j < cfg.extra_heads->num_heads; ++j) {
      list.add_linear(join_name(prefix, "extra_heads." + std::to_string(j)), d,
                      static_cast<int64_t>(cfg.extra_heads->dim), false);
    }
  }
}

// Takes no prefix, so the names are fixed at the top level. There is no embedding table, because
// the projection reads latent_channels values directly.
void add_speaker_conditioner_tensors(WeightList& list, int64_t dim, int64_t latent_channels) {
  const std::string base = "condition_provider.conditioners.speaker_wavs";
  list.add(base + ".learnt_padding", {1, 1, dim}, 0.0f, 0.5f);
  list.add_linear(base + ".output_proj", latent_channels, dim, false);
}

LmConfig small_lm_config(const SmallLmOptions& options) {
  LmConfig cfg;
  cfg.transformer = small_transformer_config();
  cfg.transformer.context = 16;
  if (options.cross_attention) {
    cfg.transformer.cross_attention =
        CrossAttentionConfig{CrossAttentionGating::Normal, NormKind::LayerNorm, 8};
  }
  cfg.text_in_vocab_size = 33;
  cfg.text_out_vocab_size = 32;
  cfg.audio_vocab_size = 21;
  cfg.audio_codebooks = options.audio_codebooks;
  // Zero slices leave the depformer unset, and add_lm_tensors then lists no depformer tensors at
  // all.
  if (options.depformer_slices > 0) {
    DepFormerConfig dep;
    dep.transformer = small_transformer_config();
    dep.transformer.d_model = 8;
    dep.transformer.num_layers = 1;
    dep.transformer.dim_feedforward = 32;
    // The depformer's sequence runs over the slices, so its context needs one position per slice;
    // depth() below does the same.
    dep.transformer.context = options.depformer_slices;
    dep.num_slices = options.depformer_slices;
    dep.low_rank_embeddings = options.low_rank;
    cfg.depformer = dep;
  }
  if (options.conditioners) {
    std::map<std::string, ConditionerConfig> conds;
    conds["control"] = LutConfig{4, 6, {"good", "also_good", "bad"}};
    conds["delay"] = ContinuousAttributeConfig{6, 2.0f, 100.0f};
    cfg.conditioners = conds;
  }
  if (options.extra_heads > 0) cfg.extra_heads = ExtraHeadsConfig{options.extra_heads, 3};
  return cfg;
}

namespace {

// d_model has to be a multiple of heads, as attention splits it evenly: 128 / 4 = 32 per head in
// the demos, 1024 / 16 = 64 in the mid-size model.
TransformerConfig stack(uint64_t d_model, uint64_t layers, uint64_t heads, uint64_t ff,
                        uint64_t context) {
  TransformerConfig cfg;
  cfg.d_model = d_model;
  cfg.num_heads = heads;
  cfg.num_layers = layers;
  cfg.causal = true;
  cfg.norm_first = true;
  cfg.positional_embedding = PositionalEmbedding::Rope;
  cfg.gating = Activation{Activation::Kind::Silu, 0.0};
  cfg.norm = NormKind::RmsNorm;
  cfg.context = context;
  cfg.max_period = 10000;
  cfg.max_seq_len = 4096;
  cfg.kv_repeat = 1;
  cfg.dim_feedforward = ff;
  return cfg;
}

DepFormerConfig depth(uint64_t d_model, uint64_t layers, uint64_t heads, uint64_t slices) {
  DepFormerConfig dep;
  dep.transformer = stack(d_model, layers, heads, 4 * d_model, slices);
  // Replaces the Rope setting that stack() has just made, so this line must come after that call.
  // Each slice has its own weights, which already tell the positions apart.
  dep.transformer.positional_embedding = PositionalEmbedding::None;
  dep.num_slices = slices;
  return dep;
}

// text_vocab must be at least 2: the output side has one entry fewer, and an unsigned zero would
// wrap to a huge size.
LmConfig demo_base(uint64_t text_vocab, uint64_t audio_codebooks) {
  LmConfig cfg;
  cfg.transformer = stack(128, 4, 4, 512, 250);
  cfg.text_in_vocab_size = text_vocab;
  cfg.text_out_vocab_size = text_vocab - 1;
  cfg.audio_vocab_size = 2049;
  cfg.audio_codebooks = audio_codebooks;
  return cfg;
}

}  // namespace

// The one builder of the demo and mid-size group that sets low-rank embeddings; the depformer
// tables of the others keep the form without a rank.
LmConfig demo_conversation_config(uint64_t text_vocab) {
  LmConfig cfg = demo_base(text_vocab, 16);
  cfg.depformer = depth(64, 2, 4, 8);
  cfg.depformer->low_rank_embeddings = 32;
  cfg.conditioners = std::map<std::string, ConditionerConfig>{
      {"description", LutConfig{8, 16, {"very_good", "good", "bad"}}}};
  return cfg;
}

LmConfig demo_tts_config(uint64_t text_vocab) {
  LmConfig cfg = demo_base(text_vocab, 8);
  cfg.transformer.cross_attention =
      CrossAttentionConfig{CrossAttentionGating::ConditionalGatedSigmoid, NormKind::RmsNorm, 128};
  cfg.depformer = depth(64, 2, 4, 8);
  cfg.conditioners = std::map<std::string, ConditionerConfig>{
      {"control", LutConfig{8, 16, {"ok", "also_good", "bad"}}}};
  return cfg;
}

// Has no depformer, so the audio codebooks are input only. The flag turns on the heads and the
// delay conditioner together.
LmConfig demo_stt_config(uint64_t text_vocab, bool extra_heads_and_delay) {
  LmConfig cfg = demo_base(text_vocab, 8);
  if (extra_heads_and_delay) {
    cfg.extra_heads = ExtraHeadsConfig{4, 2};
    cfg.conditioners = std::map<std::string, ConditionerConfig>{
        {"delay", ContinuousAttributeConfig{16, 2.0f, 100.0f}}};
  }
  return cfg;
}

LmConfig mid_size_config(MidSizeVariant variant, uint64_t audio_codebooks) {
  LmConfig cfg;
  cfg.transformer = stack(1024, 16, 16, 4096, 750);
  cfg.text_in_vocab_size = 8001;
  cfg.text_out_vocab_size = 8000;
  cfg.audio_vocab_size = 2049;
  cfg.audio_codebooks = audio_codebooks;
  // The variants share the stack and vocabularies set above and differ only in the optional parts.
  // SpeechToText leaves the depformer unset, and Conversation adds nothing else.
  switch (variant) {
    case MidSizeVariant::Conversation:
      cfg.depformer = depth(512, 4, 8, 8);
      break;
    case MidSizeVariant::TextToSpeech:
      cfg.transformer.cross_attention = CrossAttentionConfig{
          CrossAttentionGating::ConditionalGatedSigmoid, NormKind::RmsNorm, 1024};
      cfg.depformer = depth(512, 4, 8, 8);
      cfg.conditioners = std::map<std::string, ConditionerConfig>{
          {"control", LutConfig{8, 16, {"ok", "also_good", "bad"}}}};
      break;
    case MidSizeVariant::SpeechToText:
      cfg.extra_heads = ExtraHeadsConfig{4, 2};
      cfg.conditioners = std::map<std::string, ConditionerConfig>{
          {"delay", ContinuousAttributeConfig{16, 2.0f, 100.0f}}};
      break;
  }
  return cfg;
}

}  // namespace zorvi::testing
