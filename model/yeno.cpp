/*
 * Assembles the codec's stages from one weight view and drives them in both directions. load,
 * create and new_batched end in build, which constructs the stages from one config and hands them
 * to the private constructor. encode_step and decode_step pass a possibly empty StreamTensor and
 * the same mask from stage to stage, each stepped stage keeping its own state between calls. That
 * state carries over until reset_state or reset_batch_idx clears it, so unrelated signals need a
 * reset between them.
 */
#include "model/yeno.h"

#include <cmath>
#include <limits>

#include "base/error.h"

namespace zorvi {

YenoConfig YenoConfig::standard(std::optional<int64_t> num_codebooks) {
  YenoConfig c;
  c.sample_rate = 24000.0;
  c.frame_rate = 12.5;

  SeaConfig& s = c.seanet;
  s.activation = Activation{Activation::Kind::Elu, 1.0};
  s.output_activation = std::nullopt;
  // The ratios multiply to 960 PCM samples per latent frame, or 25 latent frames a second at 24
  // kHz. Changing them also changes the stride worked out by downsample_stride.
  s.ratios = {8, 6, 5, 4};
  s.dimension = 512;
  s.channels = 1;
  s.base_filters = 64;
  s.residual_layers = 1;
  s.kernel_size = 7;
  s.residual_kernel = 3;
  s.final_kernel = 3;
  s.dilation_growth = 2;
  s.compress = 2;
  s.lstm_layers = 0;
  s.unnormed_outer_blocks = 0;
  s.causal = true;
  s.identity_skip = true;
  s.norm = ConvNorm::WeightNorm;
  s.pad_mode = PadMode::Constant;

  TransformerConfig& t = c.transformer;
  // Equal to seanet.dimension, which build passes to both transformers as the latent width.
  t.d_model = 512;
  t.num_heads = 8;
  t.num_layers = 8;
  t.causal = true;
  t.norm_first = true;
  t.bias_ff = false;
  t.bias_attn = false;
  t.layer_scale = 0.01;
  t.positional_embedding = PositionalEmbedding::Rope;
  t.use_conv_block = false;
  t.cross_attention = std::nullopt;
  t.conv_kernel_size = 5;
  t.use_conv_bias = true;
  t.gating = std::nullopt;
  t.norm = NormKind::LayerNorm;
  t.context = 250;  // latent frames of 40 ms: 10 s
  t.max_period = 10000;
  t.max_seq_len = 8192;
  t.kv_repeat = 1;
  t.dim_feedforward = 2048;
  t.conv_layout = true;
  t.shared_cross_attn = false;

  c.num_codebooks = num_codebooks.value_or(16);
  c.codebook_bins = 2048;
  c.codebook_dim = 256;
  return c;
}

int64_t YenoConfig::downsample_stride() const {
  const double hop = static_cast<double>(seanet.hop_length());
  // For the standard config, 24000 / 960 / 12.5 = 2. A quotient of 2.5 would be cut to 2, and one
  // between 0 and 1 to 0.
  const double stride = sample_rate / hop / frame_rate;
  if (!(stride > 0.0)) return 0;  // negative or NaN
  // Casting a double beyond the int64 range is undefined, so such values are clamped first. A hop
  // of 0 with positive rates divides to infinity and ends here. The limit itself rounds up to 2^63
  // as a double, hence >= rather than >.
  if (stride >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(stride);
}

Yeno::Yeno(YenoConfig config, SeaEncoder encoder, SeaDecoder decoder,
           CodecTransformer encoder_transformer, CodecTransformer decoder_transformer,
           SplitRvq quantizer, Downsample downsample, Upsample upsample)
    : config_(std::move(config)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      encoder_transformer_(std::move(encoder_transformer)),
      decoder_transformer_(std::move(decoder_transformer)),
      quantizer_(std::move(quantizer)),
      downsample_(std::move(downsample)),
      upsample_(std::move(upsample)) {}

// An empty batch_size builds transformers for a shared stream, a value builds them for that many
// slots. Only the transformers receive it.
Yeno Yeno::build(std::optional<int64_t> batch_size, const YenoConfig& config,
                 const ModelWeights& weights) {
  using namespace yeno_names;
  const int64_t dim = config.seanet.dimension;
  auto encoder = SeaEncoder::create(config.seanet, weights.push_prefix(kEncoder));
  auto decoder = SeaDecoder::create(config.seanet, weights.push_prefix(kDecoder));
  auto encoder_transformer = CodecTransformer(batch_size, dim, config.transformer,
                                              weights.push_prefix(kEncoderTransformer));
  auto decoder_transformer = CodecTransformer(batch_size, dim, config.transformer,
                                              weights.push_prefix(kDecoderTransformer));
  auto quantizer = SplitRvq::create(config.codebook_dim, dim, dim, config.num_codebooks,
                                    config.codebook_bins, weights.push_prefix(kQuantizer));
  // Both resamplers take the same stride, so decoding expands each code frame into as many latent
  // frames as encoding merged.
  const int64_t stride = config.downsample_stride();
  auto downsample = Downsample::create(stride, dim, true, true, weights.push_prefix(kDownsample));
  auto upsample = Upsample::create(stride, dim, true, true, weights.push_prefix(kUpsample));
  return Yeno(config, std::move(encoder), std::move(decoder), std::move(encoder_transformer),
              std::move(decoder_transformer), std::move(quantizer), std::move(downsample),
              std::move(upsample));
}

Yeno Yeno::load(const std::string& path, std::optional<int64_t> num_codebooks, at::Device device) {
  auto weights = ModelWeights::open(path, at::kFloat, device);
  return create(YenoConfig::standard(num_codebooks), weights);
}

Yeno Yeno::create(const YenoConfig& config, const ModelWeights& weights) {
  return build(std::nullopt, config, weights);
}

Yeno Yeno::new_batched(int64_t batch_size, const YenoConfig& config, const ModelWeights& weights) {
  // Refused before build reads any tensor.
  if (batch_size < 1) throw Error("a batched codec needs at least 1 slot");
  return build(batch_size, config, weights);
}

// Every stage is stepped even when the previous one produced nothing; a step with nothing in
// changes no state.
StreamTensor Yeno::encode_step(const StreamTensor& pcm, const StreamMask& mask) {
  auto latent = encoder_.step(pcm, mask);
  latent = encoder_transformer_.step(latent, mask);
  latent = downsample_.step(latent, mask);
  // The quantizer has no step form and needs a real tensor, so the call ends here until the
  // downsampler has output. In the standard config one code frame covers 2 latent frames, or 1920
  // samples.
  if (!latent.has_value()) return {};
  return StreamTensor(quantizer_.encode(latent.value()));
}

StreamTensor Yeno::decode_step(const StreamTensor& codes, const StreamMask& mask) {
  StreamTensor latent;
  // With no codes `latent` stays empty, yet the later stages are still stepped with it.
  if (codes.has_value()) latent = StreamTensor(quantizer_.decode(codes.value()));
  latent = upsample_.step(latent, mask);
  latent = decoder_transformer_.step(latent, mask);
  return decoder_.step(latent, mask);
}

// Uses the whole-signal forward of the convolutional stages instead of step.
at::Tensor Yeno::encode_latent(const at::Tensor& pcm) {
  auto latent = encoder_.forward(pcm);
  // The transformer's forward continues from its stored state, so without this reset an earlier
  // signal would influence the result. The state is left advanced afterwards; reset it before
  // streaming again.
  encoder_transformer_.reset_state();
  auto outputs = encoder_transformer_.forward(latent, StreamMask());
  return downsample_.forward(outputs.at(0));
}

// Covers the six stages that are stepped. The quantizer is called only through encode and decode
// and is left alone.
void Yeno::reset_state() {
  encoder_.reset_state();
  encoder_transformer_.reset_state();
  decoder_.reset_state();
  decoder_transformer_.reset_state();
  upsample_.reset_state();
  downsample_.reset_state();
}

// Restarts one slot in both directions, so a slot's encoding and decoding cannot be restarted
// separately through this call. A stage added to the step methods needs a line here and in
// reset_state, or a reused slot would continue from its previous stream.
void Yeno::reset_batch_idx(int64_t batch_idx, int64_t batch_size) {
  encoder_transformer_.reset_batch_idx(batch_idx, batch_size);
  decoder_transformer_.reset_batch_idx(batch_idx, batch_size);
  encoder_.reset_batch_idx(batch_idx);
  decoder_.reset_batch_idx(batch_idx);
  upsample_.reset_batch_idx(batch_idx);
  downsample_.reset_batch_idx(batch_idx);
}

}  // namespace zorvi
