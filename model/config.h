#pragma once
// Hyper-parameter records of the models. The configuration reader (server/config) fills them
// from TOML; the codec fills its own in code. Plain values: copied freely, never changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvi {

enum class PositionalEmbedding { Rope, Sin, None };

enum class NormKind { RmsNorm, LayerNorm };

enum class CrossAttentionGating {
  Normal,
  ConstantGatedTanh,
  ConstantGatedSigmoid,
  ConditionalGatedTanh,
  ConditionalGatedSigmoid,
  ConditionalGatedSigmoidLearnableBias,
  ConditionalGatedTanhLearnableBias,
};

struct Activation {
  enum class Kind {
    Gelu,
    NewGelu,
    Relu,
    Relu2,
    Relu6,
    Silu,
    Sigmoid,
    HardSigmoid,
    SwiGlu,
    Swish,
    HardSwish,
    Elu,
    LeakyRelu,
    GeluPytorchTanh,
  };
  Kind kind = Kind::Gelu;
  double parameter = 0.0;  // alpha of Elu, negative slope of LeakyRelu; unused otherwise

  bool operator==(const Activation&) const = default;
};

struct CrossAttentionConfig {
  CrossAttentionGating gating = CrossAttentionGating::Normal;
  NormKind norm = NormKind::LayerNorm;
  uint64_t dim = 0;  // width of the conditioning source's vectors

  bool operator==(const CrossAttentionConfig&) const = default;
};

// One transformer stack; fields in record order (the order of the TOML array form).
struct TransformerConfig {
  uint64_t d_model = 0;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
  bool causal = true;
  bool norm_first = true;
  bool bias_ff = false;
  bool bias_attn = false;
  std::optional<double> layer_scale;
  PositionalEmbedding positional_embedding = PositionalEmbedding::Rope;
  bool use_conv_block = false;
  std::optional<CrossAttentionConfig> cross_attention;
  uint64_t conv_kernel_size = 3;
  bool use_conv_bias = true;
  std::optional<Activation> gating;
  NormKind norm = NormKind::LayerNorm;
  uint64_t context = 0;
  uint64_t max_period = 10000;
  uint64_t max_seq_len = 0;
  uint64_t kv_repeat = 1;
  uint64_t dim_feedforward = 0;
  bool conv_layout = false;
  bool shared_cross_attn = false;

  bool operator==(const TransformerConfig&) const = default;
};

struct DepFormerConfig {
  TransformerConfig transformer;
  uint64_t num_slices = 0;
  std::optional<uint64_t> low_rank_embeddings;

  bool operator==(const DepFormerConfig&) const = default;
};

struct ExtraHeadsConfig {
  uint64_t num_heads = 0;
  uint64_t dim = 0;

  bool operator==(const ExtraHeadsConfig&) const = default;
};

struct LutConfig {
  uint64_t n_bins = 0;
  uint64_t dim = 0;
  std::vector<std::string> possible_values;

  bool operator==(const LutConfig&) const = default;
};

struct ContinuousAttributeConfig {
  uint64_t dim = 0;
  float scale_factor = 1.0f;
  float max_period = 10000.0f;

  bool operator==(const ContinuousAttributeConfig&) const = default;
};

using ConditionerConfig = std::variant<LutConfig, ContinuousAttributeConfig>;

// The speech language model.
struct LmConfig {
  TransformerConfig transformer;
  std::optional<DepFormerConfig> depformer;
  uint64_t text_in_vocab_size = 0;
  uint64_t text_out_vocab_size = 0;
  uint64_t audio_vocab_size = 0;
  uint64_t audio_codebooks = 0;
  std::optional<std::map<std::string, ConditionerConfig>> conditioners;
  std::optional<ExtraHeadsConfig> extra_heads;

  bool operator==(const LmConfig&) const = default;
};

// Token ids, delays and sizes of text-to-speech generation (the `generation` table).
struct TtsGenerationConfig {
  uint64_t acoustic_delay = 0;
  uint32_t text_pad_token = 0;
  uint32_t text_bos_token = 0;
  uint32_t text_eos_token = 0;
  uint32_t text_eop_token = 0;
  uint32_t text_start_token = 0;
  uint64_t text_audio_delay_in_tokens = 0;
  uint64_t max_consecutive_pads = 0;
  uint64_t extra_steps = 0;
  double speaker_cond_duration_s = 0.0;
  uint64_t speaker_cond_dim = 0;
  uint64_t speaker_cond_n_speakers = 0;

  bool operator==(const TtsGenerationConfig&) const = default;
};

// Token ids, delays and sizes of speech-to-speech generation (the `gen` table).
struct LmGenerationConfig {
  uint64_t generated_audio_codebooks = 0;
  uint64_t input_audio_codebooks = 0;
  uint64_t audio_vocab_size = 0;
  uint64_t acoustic_delay = 0;
  uint32_t text_pad_token = 0;
  uint32_t text_eop_token = 0;
  uint32_t text_start_token = 0;

  bool operator==(const LmGenerationConfig&) const = default;
};

}  // namespace zorvi
