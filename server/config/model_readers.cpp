// Readers of the model hyper-parameter records found in a module's `model`, `generation` and
// `gen` tables. Each accepts the table form and the array form.

#include <array>
#include <cmath>
#include <string_view>

#include "server/config/record_readers.h"

namespace zorvi::server::config_reading {

// Builds a reader that refuses 0 and names the key in the refusal. The returned function keeps
// only a view of `key`, so the text behind it must outlive the function; the callers here and in
// module_readers.cpp pass literals.
std::function<uint64_t(const Value&)> non_zero_u64(std::string_view key) {
  return [key](const Value& value) {
    uint64_t v = read_u64(value);
    if (v == 0)
      fail_invalid_value(describe_integer(0), "a non-zero u64 for `" + std::string(key) + "`");
    return v;
  };
}

namespace {

// The readers below cast a name's position straight to its enum, so this list and the next two
// must keep the order of the enumerators: "LayerNorm" stands at 1 and becomes the NormKind with
// value 1.
constexpr std::array<std::string_view, 3> kPositionalEmbeddings = {"Rope", "Sin", "None"};
constexpr std::array<std::string_view, 2> kNormKinds = {"RmsNorm", "LayerNorm"};
constexpr std::array<std::string_view, 7> kGatings = {
    "Normal",
    "ConstantGatedTanh",
    "ConstantGatedSigmoid",
    "ConditionalGatedTanh",
    "ConditionalGatedSigmoid",
    "ConditionalGatedSigmoidLearnableBias",
    "ConditionalGatedTanhLearnableBias",
};

// Accepted activation names, in the order refusals list them, and the kind each one names.
constexpr std::array<std::string_view, 16> kActivationNames = {
    "gelu",
    "gelu_new",
    "newgelu",
    "relu",
    "relu2",
    "relu6",
    "silu",
    "sigmoid",
    "hardsigmoid",
    "swiglu",
    "swish",
    "hardswish",
    "elu",
    "leakyrelu",
    "gelu_pytorch_tanh",
    "gelupytorchtanh",
};
// Paired with kActivationNames by position, as several names share a kind: "gelu_new" at 1 and
// "newgelu" at 2 both give NewGelu. The array sizes do not guard the order, so a name inserted
// there needs its kind at the same place here.
constexpr std::array<Activation::Kind, 16> kActivationKinds = {
    Activation::Kind::Gelu,
    Activation::Kind::NewGelu,
    Activation::Kind::NewGelu,
    Activation::Kind::Relu,
    Activation::Kind::Relu2,
    Activation::Kind::Relu6,
    Activation::Kind::Silu,
    Activation::Kind::Sigmoid,
    Activation::Kind::HardSigmoid,
    Activation::Kind::SwiGlu,
    Activation::Kind::Swish,
    Activation::Kind::HardSwish,
    Activation::Kind::Elu,
    Activation::Kind::LeakyRelu,
    Activation::Kind::GeluPytorchTanh,
    Activation::Kind::GeluPytorchTanh,
};
// The names that may carry a number; read_activation hands them to read_kind next to the full
// list.
constexpr std::array<std::string_view, 2> kActivationsWithNumber = {"elu", "leakyrelu"};

// read_conditioner_config tests the position: 0 leads to the Lut record, otherwise the
// ContinuousAttribute record is read. Swapping the names would send each tag to the wrong reader.
constexpr std::array<std::string_view, 2> kConditionerKinds = {"Lut", "ContinuousAttribute"};

NormKind read_norm_kind(const Value& value) {
  return static_cast<NormKind>(read_kind(value, kNormKinds).first);
}

PositionalEmbedding read_positional_embedding(const Value& value) {
  return static_cast<PositionalEmbedding>(read_kind(value, kPositionalEmbeddings).first);
}

CrossAttentionGating read_gating_kind(const Value& value) {
  return static_cast<CrossAttentionGating>(read_kind(value, kGatings).first);
}

// The position found by read_kind selects the kind from the parallel table: "leakyrelu" is at 13
// and gives LeakyRelu. Without a number the activation gets 0.0.
Activation read_activation(const Value& value) {
  auto [index, number] = read_kind(value, kActivationNames, kActivationsWithNumber);
  return Activation{kActivationKinds[index], number.value_or(0.0)};
}

// The gate kind, the norm kind and the source width.
CrossAttentionConfig read_cross_attention(const Value& value) {
  static constexpr std::string_view kTuple = "a tuple of size 3";
  if (!value.node().is_array()) fail_invalid_type(value, kTuple);
  auto elements = value.elements();
  // The length is checked element by element, so faults come in reading order. In a two-element
  // array an unknown gate kind is refused first; only when both elements are good is the length 2
  // reported.
  auto element = [&](size_t i) -> const Value& {
    if (i >= elements.size()) fail_invalid_length(elements.size(), kTuple);
    return elements[i];
  };
  CrossAttentionConfig out;
  // element(0) is evaluated before read_at calls the lambda, so the plain index inside it is in
  // range by then.
  out.gating = read_at(element(0), [&] { return read_gating_kind(elements[0]); });
  out.norm = read_at(element(1), [&] { return read_norm_kind(elements[1]); });
  out.dim = read_at(element(2), [&] { return read_u64(elements[2]); });
  // Surplus elements are refused last: with five elements and a bad norm kind, the norm is what
  // gets reported.
  if (elements.size() > 3) fail_invalid_length(elements.size(), "3 elements in sequence");
  return out;
}

double read_duration_s(const Value& value) {
  double v = read_f64(value);
  // NaN compares false with everything, so `v < 0` alone would let it through. Zero is accepted
  // here, unlike in read_positive_seconds in module_readers.cpp.
  if (std::isnan(v) || v < 0) {
    fail_invalid_value(describe_float(v), "a non-negative number of seconds");
  }
  return v;
}

// The chain ties each key to a field of `out` and to the reader for its value. The array form has
// no keys, so there the order of the calls decides which element goes to which field; reordering
// them changes what existing arrays mean.
DepFormerConfig read_depformer_config(const Value& value) {
  DepFormerConfig out;
  RecordReader("struct DepFormerConfig")
      .required("transformer", out.transformer, read_transformer_config)
      .required("num_slices", out.num_slices, read_u64)
      .optional("low_rank_embeddings", out.low_rank_embeddings, read_u64)
      .read(value, true);
  return out;
}

// In the array form [2, 64] gives num_heads 2 and dim 64.
ExtraHeadsConfig read_extra_heads_config(const Value& value) {
  ExtraHeadsConfig out;
  RecordReader("struct ExtraHeadsConfig")
      .required("num_heads", out.num_heads, read_u64)
      .required("dim", out.dim, read_u64)
      .read(value, true);
  return out;
}

// Takes the record with its tag already removed. A null `entries` selects the array form, and then
// `elements` must not be null.
LutConfig read_lut_config(const Entries* entries, const std::vector<Value>* elements) {
  LutConfig out;
  RecordReader reader("struct LutConfig");
  reader.required("n_bins", out.n_bins, read_u64)
      .required("dim", out.dim, read_u64)
      .required("possible_values", out.possible_values, read_string_list);
  entries ? reader.read_entries(*entries) : reader.read_elements(*elements);
  return out;
}

// Follows the same rule for the two pointers as read_lut_config; here an array holds dim,
// scale_factor and max_period in that order.
ContinuousAttributeConfig read_continuous_attribute_config(const Entries* entries,
                                                           const std::vector<Value>* elements) {
  ContinuousAttributeConfig out;
  RecordReader reader("struct ContinuousAttributeConfig");
  reader.required("dim", out.dim, read_u64)
      .required("scale_factor", out.scale_factor, read_f32)
      .required("max_period", out.max_period, read_f32);
  entries ? reader.read_entries(*entries) : reader.read_elements(*elements);
  return out;
}

// Tagged by "type": the tag is read first, wherever it stands, then the kind's record.
ConditionerConfig read_conditioner_config(const Value& value) {
  // Stays unset until a tag is found; a table without `type` and an empty array both end at the
  // missing-field refusal below.
  std::optional<size_t> kind;
  Entries rest_entries;
  std::vector<Value> rest_elements;
  bool table = value.node().is_table();
  if (table) {
    for (const auto& [key, inner] : value.entries()) {
      if (key == "type") {
        // Wrapped in read_at so that the refusal is placed at the second `type`, not at the
        // conditioner as a whole.
        if (kind) read_at(inner, [&] { throw ReadError("duplicate field `type`"); });
        kind = read_at(inner, [&] { return read_tag(inner, kConditionerKinds); });
      } else {
        // Set aside unchecked, since which keys are right depends on a tag that may stand further
        // down.
        rest_entries.emplace_back(key, inner);
      }
    }
  } else if (value.node().is_array()) {
    auto elements = value.elements();
    if (!elements.empty()) {
      kind = read_at(elements[0], [&] { return read_tag(elements[0], kConditionerKinds); });
      // Without the tag, positions move down by one: ["Lut", 10, 16, ["a"]] leaves 10, 16 and
      // ["a"], which become n_bins, dim and possible_values.
      rest_elements.assign(elements.begin() + 1, elements.end());
    }
  } else {
    fail_invalid_type(value, "internally tagged enum ConditionerConfig");
  }
  if (!kind) fail_missing_field("type");
  const Entries* entries = table ? &rest_entries : nullptr;
  if (*kind == 0) return read_lut_config(entries, &rest_elements);
  return read_continuous_attribute_config(entries, &rest_elements);
}

// The names are free; read_at ties a fault to the conditioner it was found in.
std::map<std::string, ConditionerConfig> read_conditioners(const Value& value) {
  if (!value.node().is_table()) fail_invalid_type(value, "a map");
  std::map<std::string, ConditionerConfig> out;
  for (const auto& [name, inner] : value.entries()) {
    out.emplace(name, read_at(inner, [&] { return read_conditioner_config(inner); }));
  }
  return out;
}

}  // namespace

// Also reads the transformer inside a depformer, so a change to the keys affects both places.
TransformerConfig read_transformer_config(const Value& value) {
  TransformerConfig out;
  // Set ahead of the reading because the key is `defaulted`: a table that leaves it out keeps the
  // value put here.
  out.shared_cross_attn = false;
  RecordReader("struct Config")
      .required("d_model", out.d_model, read_u64)
      .required("num_heads", out.num_heads, non_zero_u64("num_heads"))
      .required("num_layers", out.num_layers, read_u64)
      .required("causal", out.causal, read_bool)
      .required("norm_first", out.norm_first, read_bool)
      .required("bias_ff", out.bias_ff, read_bool)
      .required("bias_attn", out.bias_attn, read_bool)
      .optional("layer_scale", out.layer_scale, read_f64)
      .required("positional_embedding", out.positional_embedding, read_positional_embedding)
      .required("use_conv_block", out.use_conv_block, read_bool)
      .optional("cross_attention", out.cross_attention, read_cross_attention)
      .required("conv_kernel_size", out.conv_kernel_size, read_u64)
      .required("use_conv_bias", out.use_conv_bias, read_bool)
      .optional("gating", out.gating, read_activation)
      .required("norm", out.norm, read_norm_kind)
      .required("context", out.context, non_zero_u64("context"))
      .required("max_period", out.max_period, read_u64)
      .required("max_seq_len", out.max_seq_len, read_u64)
      .required("kv_repeat", out.kv_repeat, non_zero_u64("kv_repeat"))
      .required("dim_feedforward", out.dim_feedforward, read_u64)
      .required("conv_layout", out.conv_layout, read_bool)
      .defaulted("shared_cross_attn", out.shared_cross_attn, read_bool)
      .read(value, true);
  return out;
}

// Nested records are read by passing their readers as value readers, and `depformer` brings a
// transformer of its own. The Tts, Asr, BatchedAsr and Lm modules share this reader for `model`,
// so a newly required key would be demanded of all four.
LmConfig read_lm_config(const Value& value) {
  LmConfig out;
  RecordReader("struct Config")
      .required("transformer", out.transformer, read_transformer_config)
      .optional("depformer", out.depformer, read_depformer_config)
      .required("text_in_vocab_size", out.text_in_vocab_size, read_u64)
      .required("text_out_vocab_size", out.text_out_vocab_size, read_u64)
      .required("audio_vocab_size", out.audio_vocab_size, read_u64)
      .required("audio_codebooks", out.audio_codebooks, read_u64)
      .optional("conditioners", out.conditioners, read_conditioners)
      .optional("extra_heads", out.extra_heads, read_extra_heads_config)
      .read(value, true);
  return out;
}

// The token keys are read as u32, the delays, counts and widths as u64. The speaker duration goes
// through read_duration_s, which refuses NaN and negative values.
TtsGenerationConfig read_tts_generation_config(const Value& value) {
  TtsGenerationConfig out;
  RecordReader("struct Config")
      .required("acoustic_delay", out.acoustic_delay, read_u64)
      .required("text_pad_token", out.text_pad_token, read_u32)
      .required("text_bos_token", out.text_bos_token, read_u32)
      .required("text_eos_token", out.text_eos_token, read_u32)
      .required("text_eop_token", out.text_eop_token, read_u32)
      .required("text_start_token", out.text_start_token, read_u32)
      .required("text_audio_delay_in_tokens", out.text_audio_delay_in_tokens, read_u64)
      .required("max_consecutive_pads", out.max_consecutive_pads, read_u64)
      .required("extra_steps", out.extra_steps, read_u64)
      .required("speaker_cond_duration_s", out.speaker_cond_duration_s, read_duration_s)
      .required("speaker_cond_dim", out.speaker_cond_dim, read_u64)
      .required("speaker_cond_n_speakers", out.speaker_cond_n_speakers, read_u64)
      .read(value, true);
  return out;
}

// Shares acoustic_delay and three token keys with the TTS generation record but is read on its own
// terms. Every key is required, so none falls back to a default.
LmGenerationConfig read_lm_generation_config(const Value& value) {
  LmGenerationConfig out;
  RecordReader("struct Config")
      .required("generated_audio_codebooks", out.generated_audio_codebooks, read_u64)
      .required("input_audio_codebooks", out.input_audio_codebooks, read_u64)
      .required("audio_vocab_size", out.audio_vocab_size, read_u64)
      .required("acoustic_delay", out.acoustic_delay, read_u64)
      .required("text_pad_token", out.text_pad_token, read_u32)
      .required("text_eop_token", out.text_eop_token, read_u32)
      .required("text_start_token", out.text_start_token, read_u32)
      .read(value, true);
  return out;
}

}  // namespace zorvi::server::config_reading
